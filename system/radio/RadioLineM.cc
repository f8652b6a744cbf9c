// The line code of each node. A pair that is no Manchester pair (00 or 11: a bit was
// inverted on the way) is read as its first bit and counted; the frame's CRC decides.
#include "system/radio/RadioLineM.h"

#include "platform/pc/radio_channel.h"
#include "system/radio/RadioC.h"
#include "types/dbg.h"

std::array<RadioLineM$state_t, ZIRNODES> RadioLineM$state;

static RadioLineM$state_t& RadioLineM$mine() {
  return RadioLineM$state[zir_current_node()];
}

int RadioLineM$encode(const uint8_t* bytes, int len, uint8_t* bits) {
  int n = 0;
  for (int i = 0; i < RadioLineM$PREAMBLE_BITS; i++) bits[n++] = (i & 1) == 0;
  for (int i = 7; i >= 0; i--) bits[n++] = (RadioLineM$START_SYMBOL >> i) & 1;
  for (int b = 0; b < len; b++) {
    for (int i = 7; i >= 0; i--) {
      const uint8_t bit = (bytes[b] >> i) & 1;
      bits[n++] = bit;
      bits[n++] = bit ^ 1;
    }
  }
  return n;
}

// Back to looking for a start symbol, with nothing of the last frame in the window.
static void RadioLineM$hunt(RadioLineM$state_t& st) {
  if (st.synced) ZIRH_radio_receiving(false);
  st.shift = 0;
  st.synced = 0;
  st.half = 0;
}

// A frame cut off by the radio going off is not reported: its node has stopped listening.
void RadioLineM$Radio$power(bool on) {
  if (!on) RadioLineM$hunt(RadioLineM$mine());
  ZIRH_radio_power(on);
}

result_t RadioLineM$Line$send(const uint8_t* bytes, int len, int32_t lead) {
  if (len < 0 || len > RadioLineM$MAX_BYTES) return FAIL;
  RadioLineM$state_t& st = RadioLineM$mine();
  if (st.synced) RadioLineM$Line$rxLost();  // one antenna: a frame being heard is lost
  RadioLineM$hunt(st);
  const int count = RadioLineM$encode(bytes, len, st.tx);
  dbg(DBG_ENCODE, "ENCODE: %d bytes coded as %d bits.\n", len, count);
  ZIRH_radio_send(st.tx, count, RadioLineM$PREAMBLE_BITS + 8, lead);
  return SUCCESS;
}

void RadioLineM$Radio$bit(char bit) {
  RadioLineM$state_t& st = RadioLineM$mine();
  const uint8_t b = bit != 0;
  if (!st.synced) {
    st.shift = static_cast<uint16_t>((st.shift << 1) | b);
    if ((st.shift & RadioLineM$SYNC_MASK) != RadioLineM$SYNC_PATTERN) return;
    st.synced = 1;
    st.half = 0;
    st.nbits = 0;
    st.byte = 0;
    st.flawed = 0;
    ZIRH_radio_receiving(true);
    dbg(DBG_ENCODE, "ENCODE: start symbol found.\n");
    RadioLineM$Line$rxStart();
    return;
  }
  if (!st.half) {
    st.first = b;
    st.half = 1;
    return;
  }
  st.half = 0;
  if (b == st.first) {
    st.flawed++;
    dbg(DBG_ENCODE, "ENCODE: code violation, bit read as %d.\n", st.first);
  }
  st.byte = static_cast<uint8_t>((st.byte << 1) | st.first);
  if (++st.nbits < 8) return;
  const uint8_t byte = st.byte;
  const uint8_t flawed = st.flawed;
  st.nbits = 0;
  st.byte = 0;
  st.flawed = 0;
  if (!RadioLineM$Line$rxByte(byte, flawed)) RadioLineM$hunt(st);
}

void RadioLineM$Radio$quiet() {
  RadioLineM$state_t& st = RadioLineM$mine();
  if (st.synced) RadioLineM$Line$rxLost();
  RadioLineM$hunt(st);
}

void RadioLineM$Radio$sent() { RadioLineM$Line$sendDone(); }
