/* A small 8051 program for the programming test: counts on port 1 with a
   delay from a table, so the image has code and constant data. */
#include <8051.h>

static __code const unsigned char steps[] = {1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2};

static void pause(unsigned char n) {
    unsigned int i;
    while (n--)
        for (i = 0; i < 1000; ++i)
            __asm nop __endasm;
}

void main(void) {
    unsigned char k = 0;
    for (;;) {
        P1 = steps[k];
        pause(steps[k]);
        if (++k == sizeof steps) k = 0;
    }
}
