// Intel HEX records.
#pragma once
