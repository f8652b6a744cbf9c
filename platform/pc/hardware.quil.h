// The LED pins of every node, all on port 52. Active low: clearing a pin lights its LED.
// Main thread only.
#pragma once

void ZIRH_SET_RED_LED_PIN();
void ZIRH_SET_GREEN_LED_PIN();
void ZIRH_SET_YELLOW_LED_PIN();
void ZIRH_CLR_RED_LED_PIN();
void ZIRH_CLR_GREEN_LED_PIN();
void ZIRH_CLR_YELLOW_LED_PIN();
