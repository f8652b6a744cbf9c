// The three LED pins on port 52. Set turns the LED off, clear turns it on (active low).
#include "platform/pc/hardware.quil.h"

#include "platform/pc/hardware.h"

inline constexpr int8_t ZIRH_LED_PORT = 52;

void ZIRH_SET_RED_LED_PIN() { (void)set_io_bit(ZIRH_LED_PORT, 2); }
void ZIRH_SET_GREEN_LED_PIN() { (void)set_io_bit(ZIRH_LED_PORT, 1); }
void ZIRH_SET_YELLOW_LED_PIN() { (void)set_io_bit(ZIRH_LED_PORT, 0); }
void ZIRH_CLR_RED_LED_PIN() { (void)clear_io_bit(ZIRH_LED_PORT, 2); }
void ZIRH_CLR_GREEN_LED_PIN() { (void)clear_io_bit(ZIRH_LED_PORT, 1); }
void ZIRH_CLR_YELLOW_LED_PIN() { (void)clear_io_bit(ZIRH_LED_PORT, 0); }
