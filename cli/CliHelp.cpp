/*
 * Supplies the whole usage text of the command-line programmer as one fixed string, from the
 * synopsis through the options of each chip family to the examples. Nothing is computed: no
 * argument, setting or option table is consulted, so the result is identical on every call and no
 * call has to come before it. The caller gets a QString and decides where it is printed. Because
 * the defaults, ranges and option names are plain prose here, a change to the command line's
 * behaviour shows up in the help when this text is edited as well.
 */
#include "cli/Cli.h"

#include <QString>

// Unlike CliMain, this needs no QCoreApplication, since it just returns a string. Some wording
// repeats values defined elsewhere: the closing exit status lines restate TCliExit, where
// ceSuccess is 0, ceFailed 1 and ceUsage 2, so a new or renumbered status has to be entered in
// both places. Number bases are mixed too, and an edit must keep each one stated: --baud is
// decimal, while --osc is whole MHz in hex, so its default 0B means 11 MHz and 10 would mean 16
// MHz.
QString CliHelpText() {
    // The raw literal keeps line breaks, indentation, quotes and backslashes exactly as typed, so
    // the layout here is the layout the user sees. It ends at the first closing parenthesis
    // directly followed by a double quote; ("progress 10%") is harmless because its quote comes
    // before the parenthesis. Text needing the other order would require a delimiter in the R
    // prefix. "Usage:" follows the opening parenthesis at once to avoid a blank first line, and
    // the text already ends in a newline. The % in "10%" is plain text, so the string must not be
    // used as a printf format.
    return QStringLiteral(R"(Usage:
  kelvora-cli --chip philips|dallas|at90s2313 --port PATH|ComN [--baud N]
              [line options] [chip options] COMMAND
  kelvora-cli convert IN OUT [--base ADDR]
  kelvora-cli crc --model NAME FILE [--range B-E] [--word]
  kelvora-cli --list-ports
  kelvora-cli --help | --version

The command-line programmer of KelVora. It runs the same chip operations as
the program's chip panels, with the same messages.

Chip commands:
  read FILE       read the chip into FILE
  program [FILE]  write FILE to the chip, then the chip settings given
                  (--status, --security, --mcon, --lock, --unlock, --fuse,
                  --eeprom); FILE may be left out when settings are given
  verify FILE     compare the chip with FILE
  blank           check that the chip is blank (not on dallas)
  erase           erase the chip (at90s2313)
  info            philips: the "Miscellaneous read"; dallas: "Read MCON";
                  at90s2313: the signature bytes, fuse and lock bits
Files ending in ".hex", ".ihx" or ".ihex" (any case) are Intel HEX. A file
of another name is binary, unless every line of it is an Intel HEX record:
then it is read as Intel HEX, and stderr says so.
  --format bin|hex      FILE's format (IN's for convert), whatever its name
                        and contents
"-" for FILE or IN is standard input, for FILE of read or OUT standard output
(read - needs --format; convert writes the format IN is not).

Port and line:
  --port PATH|ComN      a device path, or Com1..Com4 as the program's port
                        settings map them (~/.config/kelvora/kelvora.INI)
  --baud N              110 .. 256000; default: the program's setting, 9600
                        without one; 57600 for at90s2313
  --databits 4..8  --parity none|odd|even|mark|space  --stopbits 1|1.5|2
                        default: the program's settings
  --gap-floor MS        the least a read waits for an answer to begin or go
                        on (0..10000 ms; default: the program's setting,
                        100 without one); raise it for an adapter whose
                        latency timer is set high
  --settings FILE       another settings file
  -v, --trace           the trace of the line on stderr: each transfer with
                        its time, direction (TX, RX) and bytes in hex and
                        as text, and the line's events (open, settings,
                        DTR/RTS, purge, close, hang-up)
  --log FILE            the same trace into FILE
Flow control is the chip family's: none (philips), XON/XOFF (dallas),
CTS (at90s2313).

--list-ports: the serial devices present, one a line: the device path, its
/dev/serial/by-id name and a description (a USB adapter's maker and
product), separated by tabs; "-" where there is none. The by-id name stays
the same whatever order adapters are plugged in: use it as --port.

Range (hexadecimal, as the panel's fields take them):
  --range CHIPFROM-CHIPTO  chip addresses (words on the at90s2313); default:
                        the file's addresses for program and verify, the
                        whole chip otherwise
  --buffer-from ADDR    the image address that meets CHIPFROM; default:
                        CHIPFROM. read writes the bytes of the range to FILE
                        with this address.

Questions (default: asked on a terminal, else abort and cancel):
  --on-difference abort|ignore        a verify or blank-check difference
  --on-refusal repeat|ignore|cancel   a refused setting (philips); repeat
                                      sends it at most 3 more times
  --timeout SECONDS     stop the operation after that long (a Philips
                        erase waits for the chip until then; without it
                        up to 60 s a block)
  --no-progress         no progress; otherwise a bar on a terminal, lines
                        ("progress 10%") when stderr is not one

Philips 89C51Rx+ options:
  --type 89C51RA+|89C51RB+|89C51RC+|89C51RD+   needed but for info
  --osc HH              oscillator frequency, whole MHz in hex (default 0B)
  --status HH           program writes the status byte (the chip's boot
                        vector is read and kept)
  --security L1|L2|L3|L4   program sets the security level
Dallas DS5000FP/DS2250 options:
  --mcon HH | --mcon PARTITION,MAXUSABLE[,CE2]
                        program writes MCON, e.g. --mcon 4000H,7FFFH,CE2
  --unlock              program clears the security lock first: this
                        erases the chip
  --lock                program sets the security lock last
AT90S2313 options:
  --fuse spien,fstrt|none   program writes the fuse bits (named ones
                        programmed)
  --lock 1,2|1|2|none   program writes the lock bits
  --eeprom FILE         the EEPROM image: program writes it, verify
                        compares it, read writes it

convert IN OUT: binary <-> Intel HEX.
  --base ADDR           a binary's first address; for a HEX input, an
                        address at or below its lowest the image starts at
crc FILE: the CRC of FILE's image as the program's CRC box shows it.
  --model NAME          "CRC-16 standart", LHA, CRC-16/CITT, XMODEM, ARC,
                        CRC-32, "CRC-32 reverse" (case ignored, "-" or "_"
                        for a blank)
  --range B-E           element addresses; bytes outside the file count FF
  --word                16-bit elements

Each message a panel shows in a box goes to stderr with the same text.
Ctrl+C stops a chip operation.

Exit status: 0 success, 1 the operation failed or found a difference,
2 a usage error.

Examples:
  kelvora-cli --chip philips --type 89C51RD+ --port Com1 program fw.hex
  kelvora-cli --chip dallas --port /dev/ttyUSB0 --baud 19200 read out.bin
  kelvora-cli --chip at90s2313 --port /dev/pts/3 --eeprom ee.hex verify fw.hex
  kelvora-cli convert fw.hex fw.bin
  kelvora-cli crc --model CRC-32 fw.bin
)");
}
