// Any line speed through termios2/BOTHER. Kept apart from <termios.h>, whose
// definitions clash with the kernel's.
#pragma once

// Both return 0 or the system error code.
int SetLineSpeed(int fd, int baud);
int GetLineSpeed(int fd, int* ispeed, int* ospeed);
