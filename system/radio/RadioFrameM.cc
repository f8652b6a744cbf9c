// The frame layer of each node. Bytes are gathered apart from the receive buffer, so a
// frame that fails leaves the buffer (possibly the application's) as it was.
#include "system/radio/RadioFrameM.h"

#include <cstring>

#include "platform/pc/records.h"
#include "platform/pc/results.h"
#include "system/radio/RadioC.h"
#include "types/dbg.h"

// Turns a message into a checksummed run of bytes for the line code, and gathers incoming bytes
// back into a message for the MAC. A reception begins with rxStart and takes one rxByte per byte
// until that returns false or rxLost reports the end; the header's length decides how many bytes
// to expect. State belongs to the current node, except RadioFrameM$carrySource, which sender and
// receiver must share because it shifts the data by two bytes.
std::array<RadioFrameM$state_t, ZIRNODES> RadioFrameM$state;
bool RadioFrameM$carrySource;
static results_count_t RadioFrameM$sent;
static results_count_t RadioFrameM$received;
static results_count_t RadioFrameM$crcDrops;
static results_count_t RadioFrameM$lengthDrops;
static results_count_t RadioFrameM$cut;

void RadioFrameM$Figures$declare() {
  RadioFrameM$sent = results_declare_count("RadioFrame", "frames_sent");
  RadioFrameM$received = results_declare_count("RadioFrame", "frames_received");
  RadioFrameM$crcDrops = results_declare_count("RadioFrame", "crc_drops");
  RadioFrameM$lengthDrops = results_declare_count("RadioFrame", "length_drops");
  RadioFrameM$cut = results_declare_count("RadioFrame", "frames_cut");
}

static RadioFrameM$state_t& RadioFrameM$mine() {
  return RadioFrameM$state[zir_current_node()];
}

// Works from the top bit down with polynomial 0x1021, and the start value 0xFFFF makes leading
// zero bytes count: a single zero byte gives 0xE1F0, no bytes at all 0xFFFF.
uint16_t RadioFrameM$crc16(const uint8_t* bytes, int len) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < len; i++) {
    crc ^= static_cast<uint16_t>(bytes[i] << 8);
    for (int b = 0; b < 8; b++) crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The bytes before the data.
static int RadioFrameM$head() {
  return RadioFrameM$HEADER_BYTES + (RadioFrameM$carrySource ? RadioFrameM$SOURCE_BYTES : 0);
}

// Returns the frame's full size, checksum included, or -1 before anything is written. The buffer
// must hold the head, the data and two more bytes.
int RadioFrameM$frame(const ZIR_Msg* msg, uint8_t* bytes) {
  if (msg->length > DATA_LENGTH) return -1;
  std::memcpy(bytes, msg, RadioFrameM$HEADER_BYTES);  // addr (little-endian), type, group, length
  if (RadioFrameM$carrySource) {
    bytes[RadioFrameM$HEADER_BYTES] = static_cast<uint8_t>(ZIR_LOCAL_ADDRESS & 0xFF);
    bytes[RadioFrameM$HEADER_BYTES + 1] = static_cast<uint8_t>(ZIR_LOCAL_ADDRESS >> 8);
  }
  const int head = RadioFrameM$head();
  std::memcpy(bytes + head, msg->data, msg->length);
  const int n = head + msg->length;
  const uint16_t crc = RadioFrameM$crc16(bytes, n);
  // Low byte first, the order in which RadioFrameM$deliver joins them again: 0xE1F0 travels as
  // 0xF0, 0xE1.
  bytes[n] = static_cast<uint8_t>(crc & 0xFF);
  bytes[n + 1] = static_cast<uint8_t>(crc >> 8);
  return n + 2;
}

result_t RadioFrameM$Frame$send(ZIR_MsgPtr msg, int32_t lead) {
  RadioFrameM$state_t& st = RadioFrameM$mine();
  const int n = RadioFrameM$frame(msg, st.tx);
  if (n < 0) return FAIL;
  dbg(DBG_PACKET, "PACKET: sending a frame of %d bytes to %u.\n", n, static_cast<unsigned>(msg->addr));
  records_packet(msg);
  return RadioLineM$Line$send(st.tx, n, lead);
}

void RadioFrameM$Line$rxStart() {
  RadioFrameM$state_t& st = RadioFrameM$mine();
  st.rxCount = 0;
  // Only the header can be asked for until its length byte is in; RadioFrameM$Line$rxByte then
  // raises this to the whole frame.
  st.rxWanted = RadioFrameM$HEADER_BYTES;
  st.rxFlawed = 0;
}

static void RadioFrameM$deliver(RadioFrameM$state_t& st) {
  // The checksum covers all that comes before it, source bytes included, just as RadioFrameM$frame
  // computed it.
  const int n = st.rxCount - 2;
  const uint16_t sent = static_cast<uint16_t>(st.rx[n] | (st.rx[n + 1] << 8));
  const uint16_t computed = RadioFrameM$crc16(st.rx, n);
  if (sent != computed) {
    dbg(DBG_CRC, "CRC: frame dropped: checksum 0x%04x, computed 0x%04x.\n", sent, computed);
    results_count(RadioFrameM$crcDrops);
    records_outcome(RECEPTION_CRC);
    return;
  }
  // Null after a reset, or when the layer above returned no buffer for the previous frame.
  if (st.rxMsg == nullptr) st.rxMsg = &st.own;
  ZIR_MsgPtr msg = st.rxMsg;
  const int head = RadioFrameM$head();
  // The broadcast address stands for a sender the frame does not name.
  uint16_t source = ZIR_BCAST_ADDR;
  if (RadioFrameM$carrySource) {
    source = static_cast<uint16_t>(st.rx[RadioFrameM$HEADER_BYTES] | (st.rx[RadioFrameM$HEADER_BYTES + 1] << 8));
  }
  // Header and data; the rest of the record keeps what it held.
  std::memcpy(msg, st.rx, RadioFrameM$HEADER_BYTES);
  // This count is the header's length, already held to DATA_LENGTH by RadioFrameM$Line$rxByte, so
  // the copy fits.
  std::memcpy(msg->data, st.rx + head, n - head);
  msg->crc = 1;
  results_count(RadioFrameM$received);
  records_outcome(RECEPTION_RECEIVED);
  // The share of the frame's bits, in thousandths, that arrived as clean Manchester pairs.
  const int bits = 8 * st.rxCount;
  // Rounded down: 3 flawed bits in a 12-byte frame leave 93 of 96, which gives 968.
  msg->strength = static_cast<uint16_t>((bits - st.rxFlawed) * 1000 / bits);
  dbg(DBG_PACKET, "PACKET: received a frame of %d bytes for %u.\n", static_cast<int>(st.rxCount),
      static_cast<unsigned>(msg->addr));
  // The caller keeps what comes back for the next frame, as for an injected packet.
  st.rxMsg = RadioFrameM$Frame$receive(msg, source);
}

// True asks for another byte; false ends the reception, whether the frame was delivered or
// dropped.
bool RadioFrameM$Line$rxByte(uint8_t byte, uint8_t flawed) {
  RadioFrameM$state_t& st = RadioFrameM$mine();
  st.rx[st.rxCount++] = byte;
  st.rxFlawed = static_cast<uint16_t>(st.rxFlawed + flawed);
  if (st.rxCount == RadioFrameM$HEADER_BYTES) {
    const uint8_t length = st.rx[offsetof(ZIR_Msg, length)];
    // The length has to be tested before the checksum can be, since it sets how many more bytes go
    // into st.rx.
    if (length > DATA_LENGTH) {
      dbg(DBG_PACKET, "PACKET: frame dropped: length %d above %d.\n", length, DATA_LENGTH);
      results_count(RadioFrameM$lengthDrops);
      records_outcome(RECEPTION_CUT);
      return false;
    }
    // With source bytes, a length of 10 asks for 14 bytes after the header: 2 of source, 10 of
    // data and 2 of checksum.
    st.rxWanted = static_cast<uint8_t>(RadioFrameM$head() + length + 2);
  }
  if (st.rxCount < st.rxWanted) return true;
  RadioFrameM$deliver(st);
  return false;
}

void RadioFrameM$Line$rxLost() {
  const RadioFrameM$state_t& st = RadioFrameM$mine();
  dbg(DBG_PACKET, "PACKET: frame lost after %d bytes.\n", static_cast<int>(st.rxCount));
  results_count(RadioFrameM$cut);
  records_outcome(RECEPTION_CUT);
}

void RadioFrameM$Line$sendDone() {
  dbg(DBG_PACKET, "PACKET: frame sent.\n");
  results_count(RadioFrameM$sent);
  RadioFrameM$Frame$sendDone();
}
