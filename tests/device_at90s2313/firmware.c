// A small AT90S2313 program for the programming tests: code, initialised
// data and EEPROM contents, so that both images come from the compiler.
#include <avr/eeprom.h>
#include <avr/io.h>
#include <stdint.h>

uint8_t EEMEM pattern[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};
uint16_t EEMEM boots = 0x1234;

volatile uint8_t step = 3;

int main(void) {
    DDRB = 0xFF;
    eeprom_write_word(&boots, eeprom_read_word(&boots) + 1);
    for (;;) {
        PORTB = eeprom_read_byte(&pattern[step & 7]);
        ++step;
    }
}
