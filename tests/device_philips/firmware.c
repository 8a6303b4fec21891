/* A small 8051 program for the programming tests: it walks a table that
   sits in the second erase block, so that the file spans two blocks. */
#include <8051.h>

__code __at(0x2010) const unsigned char pattern[8] = {0x01, 0x02, 0x04, 0x08,
                                                      0x10, 0x20, 0x40, 0x80};

void delay(unsigned int n) {
    while (n--)
        ;
}

void main(void) {
    unsigned char i = 0;
    for (;;) {
        P1 = pattern[i & 7];
        delay(5000);
        ++i;
    }
}
