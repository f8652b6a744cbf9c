// The bridge's history of a run and a page's place in it: the state at any event, however
// it is reached, is the state of playing the run through to there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "web/cursor.h"
#include "web/history.h"
#include "web/run_state.h"

namespace {

constexpr int64_t SECOND = 4'000'000;

plexa::Event debug(int64_t time, uint16_t node, const std::string& text) {
  return plexa::Event{GuiMsg{AM_DEBUGMSGEVENT, node, time, 512}, plexa::DebugText{text}};
}

plexa::Event radio(int64_t time, uint16_t node, uint8_t counter) {
  ZIR_Msg m{};
  m.addr = ZIR_BCAST_ADDR;
  m.type = 4;
  m.length = 2;
  m.data[0] = static_cast<int8_t>(counter);
  m.data[1] = static_cast<int8_t>(node);
  return plexa::Event{GuiMsg{AM_RADIOMSGSENTEVENT, node, time, 44}, RadioMsgSentEvent{m}};
}

template <class T>
plexa::Event record(int64_t time, uint16_t node, T payload) {
  return plexa::Event{GuiMsg{plexa::typeOf(payload), node, time, 0}, std::move(payload)};
}

// A run of `nodes` counter nodes that also broadcast, hear each other's frames, and are now and
// then turned off and on by a page, with the typed records of a front end that asked for them
// (radio states, attributes, figures, and later on frames and their receptions): what a
// RunState takes, with each step told to `take`.
struct Step {
  std::optional<plexa::Event> event;  // or a page's turn-on or turn-off of `node`
  uint16_t node = 0;
  bool on = false;
};

std::vector<Step> run_of(int nodes, size_t events) {
  const char* texts[] = {"LEDS: Green on.\n", "LEDS: Red on.\n",    "LEDS: Yellow on.\n", "LEDS: Green off.\n",
                         "LEDS: Red off.\n",  "LEDS: Yellow off.\n", "LEDS: initialized.\n", "BOOT: Mote booting at time 1\n"};
  std::vector<Step> steps;
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffffff; };
  int64_t t = 0;
  std::vector<int32_t> counters(static_cast<size_t>(nodes));
  steps.push_back({plexa::Event{GuiMsg{AM_PLEXAINITEVENT, 65535, 0, 4}, PlexaInitEvent{nodes}}});
  while (steps.size() < events) {
    t += next() % 3000;  // several events in one tick now and then
    auto node = static_cast<uint16_t>(next() % static_cast<uint32_t>(nodes));
    uint32_t kind = next() % 100;
    if (kind < 2) {
      steps.push_back({std::nullopt, node, kind == 0});
    } else if (kind < 12) {
      // The frame layer's line at a neighbour, then the sender's radio-sent event.
      auto from = static_cast<uint16_t>((node + 1) % nodes);
      steps.push_back({debug(t, from, "PACKET: sending a frame of 9 bytes to 65535.\n")});
      t += plexa::frameTicks(2) - 2 * plexa::RADIO_TICKS_PER_BIT;
      steps.push_back({debug(t, node, "PACKET: received a frame of 9 bytes for 65535.\n")});
      t += 2 * plexa::RADIO_TICKS_PER_BIT;
      steps.push_back({radio(t, from, static_cast<uint8_t>(kind))});
    } else if (kind < 30) {
      steps.push_back({debug(t, node, "timer fired, counter: " + std::to_string(++counters[node]) + "\n")});
    } else if (kind < 34) {
      const char* names[] = {"hops", "queue", "parent", "role"};
      const char* name = names[kind % 4];
      plexa::NodeAttribute a{name, ATTRIBUTE_NUMBER, 0, ATTRIBUTE_NO_NODE, 0, static_cast<double>(next() % 9), ""};
      if (kind % 4 == 2) a = {name, ATTRIBUTE_NODE, 0, static_cast<uint16_t>(next() % static_cast<uint32_t>(nodes)), 0, 0, ""};
      if (kind % 4 == 3) a = {name, ATTRIBUTE_TEXT, 0, ATTRIBUTE_NO_NODE, 0, 0, next() % 2 ? "relay" : "a longer text of a leaf node"};
      steps.push_back({record(t, node, std::move(a))});
    } else if (kind < 37) {
      steps.push_back({record(t, node, RadioStateEvent{static_cast<uint8_t>(next() % 4)})});
    } else if (kind < 38) {
      std::vector<double> values(static_cast<size_t>(nodes));
      for (double& v : values) v = next() % 100;
      steps.push_back({record(t, 0, plexa::FigureValues{"Radio", kind % 2 ? "tx_time" : "bits_sent", FIGURE_COUNT, false, values})});
    } else if (kind < 40 && steps.size() > events / 2) {
      // A frame and what became of it at its two neighbours.
      static uint32_t frames = 0;
      FrameEvent f{};
      f.frame = ++frames;
      f.bits = 196;
      f.reached = 2;
      f.packet.addr = ZIR_BCAST_ADDR;
      f.packet.length = 2;
      steps.push_back({record(t, node, f)});
      t += 19'800;
      for (int k = 1; k <= 2; k++) {
        t += k;  // a tick apart: a step by one event then stops where a seek of its time does
        steps.push_back({record(t, static_cast<uint16_t>((node + k) % nodes),
                                ReceptionEvent{f.frame, node, static_cast<uint8_t>(next() % RECEPTION_OUTCOMES)})});
      }
    } else {
      steps.push_back({debug(t, node, texts[kind % std::size(texts)])});
    }
  }
  return steps;
}

void feed(web::RunState& run, const Step& s) {
  if (s.event) {
    run.on_event(*s.event);
  } else {
    run.node_switched(s.node, s.on);
  }
}

// The history the live path keeps of a run of these steps.
std::shared_ptr<const web::Frozen> history_of(const std::vector<Step>& steps) {
  web::RunState run;
  run.begin_run(1);
  for (const Step& s : steps) feed(run, s);
  return run.history().freeze();
}

// The same steps through the library's node states alone.
void feed(plexa::NodeStates& states, const Step& s) {
  if (s.event) {
    (void)states.apply(*s.event);
  } else {
    (void)states.switched(s.node, s.on, states.latestTime());
  }
}

void expect_same(const plexa::NodeStates& got, const plexa::NodeStates& want, int nodes) {
  EXPECT_EQ(got.nodeCount(), want.nodeCount());
  EXPECT_EQ(got.latestTime(), want.latestTime());
  for (int n = 0; n < nodes; n++) {
    SCOPED_TRACE(n);
    const plexa::NodeState& a = got[static_cast<uint16_t>(n)];
    const plexa::NodeState& b = want[static_cast<uint16_t>(n)];
    EXPECT_EQ(a.leds, b.leds);
    EXPECT_EQ(a.ledsKnown, b.ledsKnown);
    EXPECT_EQ(a.counter, b.counter);
    EXPECT_EQ(a.power, b.power);
    EXPECT_EQ(a.started, b.started);
    EXPECT_EQ(a.radioSent, b.radioSent);
    EXPECT_EQ(a.transmitting, b.transmitting);
    EXPECT_EQ(a.radio, b.radio);
    ASSERT_EQ(a.attributes.size(), b.attributes.size());
    for (size_t i = 0; i < a.attributes.size(); i++) {
      EXPECT_EQ(a.attributes[i].name, b.attributes[i].name);
      EXPECT_EQ(a.attributes[i].number, b.attributes[i].number);
      EXPECT_EQ(a.attributes[i].text, b.attributes[i].text);
      EXPECT_EQ(a.attributes[i].node, b.attributes[i].node);
      EXPECT_EQ(a.attributes[i].time, b.attributes[i].time);
    }
  }
  ASSERT_EQ(got.figures().all().size(), want.figures().all().size());
  for (size_t i = 0; i < got.figures().all().size(); i++) {
    EXPECT_EQ(got.figures().all()[i].name, want.figures().all()[i].name);
    EXPECT_EQ(got.figures().all()[i].time, want.figures().all()[i].time);
    EXPECT_EQ(got.figures().all()[i].values, want.figures().all()[i].values);
  }
}

TEST(History, TheStateAtAnyEventIsThatOfPlayingThrough) {
  const int nodes = 40;
  // Past a few snapshots, and not a whole number of chunks.
  const std::vector<Step> steps = run_of(nodes, 3 * web::SNAPSHOT_EVENTS + 1234);
  web::RunState run;
  run.begin_run(1);
  plexa::NodeStates want(web::PAGE_NODE_LIMIT);
  std::map<uint64_t, plexa::NodeStates> at;  // the states before event i, at every place looked at
  for (size_t i = 0; i < steps.size(); i++) {
    if (i % 7919 == 0 || i % web::CHUNK_EVENTS == 0 || i % web::SNAPSHOT_EVENTS == 1) at.emplace(i, want);
    feed(run, steps[i]);
    feed(want, steps[i]);
  }
  at.emplace(steps.size(), want);
  auto h = run.history().freeze();
  ASSERT_EQ(h->first(), 0u);
  ASSERT_EQ(h->end(), steps.size());
  EXPECT_FALSE(h->dropped());
  for (const auto& [index, states] : at) {
    SCOPED_TRACE(index);
    expect_same(h->states_at(index), states, nodes);
    std::vector<uint8_t> leds = h->leds_at(index, nodes);
    for (int n = 0; n < nodes; n++) EXPECT_EQ(leds[static_cast<size_t>(n)], states[static_cast<uint16_t>(n)].leds) << n;
  }
  // Events at or before a time: every event of that tick is in, the next one out.
  for (uint64_t i : {uint64_t{1}, uint64_t{5000}, uint64_t{steps.size() - 1}}) {
    int64_t t = h->at(i).time;
    uint64_t after = h->index_after(t);
    EXPECT_GT(after, i);
    EXPECT_TRUE(after == h->end() || h->at(after).time > t);
    EXPECT_EQ(h->at(after - 1).time, t);
  }
  EXPECT_EQ(h->index_after(-1), 0u);
  EXPECT_EQ(h->index_after(h->last_time()), h->end());
}

TEST(History, ALiveHistoryLetsItsOldestStretchesGoAndStaysWithinItsBudget) {
  const int nodes = 20;
  const std::vector<Step> steps = run_of(nodes, 12 * web::SNAPSHOT_EVENTS);
  const size_t budget = 8u << 20;
  web::RunState run(8u << 20, budget);
  run.begin_run(1);
  plexa::NodeStates want(web::PAGE_NODE_LIMIT);
  std::map<uint64_t, plexa::NodeStates> at;
  for (size_t i = 0; i < steps.size(); i++) {
    if (i % web::CHUNK_EVENTS == 0) at.emplace(i, want);
    feed(run, steps[i]);
    feed(want, steps[i]);
    if (i % 4096 == 0) (void)run.take_batch();  // a page takes what the live path holds for it
  }
  auto h = run.history().freeze();
  EXPECT_TRUE(h->dropped());
  EXPECT_GT(h->first(), 0u);
  EXPECT_EQ(h->end(), steps.size());
  EXPECT_LE(h->memory(), budget);
  EXPECT_GT(h->memory(), budget / 2);
  web::History::Span span = run.history().span();
  EXPECT_EQ(span.first, h->first());
  EXPECT_EQ(span.first_time, h->first_time());
  EXPECT_TRUE(span.dropped);
  // What is kept still starts from the right states.
  ASSERT_TRUE(at.count(h->first()));
  expect_same(h->states_at(h->first()), at.at(h->first()), nodes);
  expect_same(h->states_at(0), at.at(h->first()), nodes);  // before what is kept: where it begins
  expect_same(h->states_at(h->end()), want, nodes);
  // A new run forgets the last one's.
  run.begin_run(2);
  EXPECT_TRUE(run.history().freeze()->empty());
  EXPECT_FALSE(run.history().span().dropped);
}

TEST(History, AReplaysHistoryTakesNoEventPastItsBudget) {
  const std::vector<Step> steps = run_of(10, 200'000);
  web::History h(1u << 20, true);
  plexa::NodeStates states(web::PAGE_NODE_LIMIT);
  size_t taken = 0;
  for (const Step& s : steps) {
    if (!s.event) continue;
    (void)states.apply(*s.event);
    if (!h.append(*s.event, states, 0, nullptr)) break;
    taken++;
  }
  EXPECT_TRUE(h.full());
  EXPECT_GT(taken, 1000u);
  EXPECT_LT(taken, steps.size());
  EXPECT_FALSE(h.append(*steps[1].event, states, 0, nullptr));  // full stays full
  EXPECT_EQ(h.end(), taken);
  EXPECT_LE(h.memory(), size_t{1} << 20);
}

// A page's picture, made as the page makes it from the batches it is sent.
struct Picture {
  std::map<uint16_t, web::NodeView> nodes;
  std::vector<std::pair<uint16_t, std::string>> log;
  std::map<uint16_t, std::vector<std::pair<int64_t, uint8_t>>> leds;  // each node's LEDs at each change
  std::vector<std::pair<int64_t, uint16_t>> packets;
  std::vector<plexa::FigureState> figures;
  std::map<uint16_t, std::vector<std::pair<int64_t, uint8_t>>> radio;  // each node's radio-state changes

  void take(const web::Batch& b) {
    if (b.reset) *this = Picture{};
    for (const auto& [n, v] : b.changed) nodes[n] = v;
    if (b.figures) figures = *b.figures;
    for (const auto& l : b.log) log.emplace_back(l.node, l.text);
    for (const auto& c : b.leds) {
      auto& h = leds[c.node];
      if (h.empty() || h.back().second != c.leds) h.emplace_back(c.time, c.leds);
    }
    for (const auto& p : b.packets) packets.emplace_back(p.time, p.from);
    for (const auto& c : b.radio_changes) radio[c.node].emplace_back(c.time, c.state);
  }
  // The node's LEDs at `time`, or -1 when the picture does not reach back that far.
  int leds_at(uint16_t node, int64_t time) const {
    auto it = leds.find(node);
    int lit = -1;
    if (it != leds.end()) {
      for (const auto& [t, l] : it->second) {
        if (t > time) break;
        lit = l;
      }
    }
    return lit;
  }
};

void expect_same_picture(const Picture& sought, const Picture& played, int64_t since, int64_t now) {
  ASSERT_EQ(sought.nodes.size(), played.nodes.size());
  for (const auto& [n, v] : sought.nodes) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(played.nodes.count(n));
    EXPECT_EQ(v.leds, played.nodes.at(n).leds);
    EXPECT_EQ(v.counter, played.nodes.at(n).counter);
    EXPECT_EQ(v.power, played.nodes.at(n).power);
    EXPECT_EQ(v.radio, played.nodes.at(n).radio);
    ASSERT_EQ(v.attributes.size(), played.nodes.at(n).attributes.size());
    for (size_t i = 0; i < v.attributes.size(); i++) {
      EXPECT_EQ(v.attributes[i].name, played.nodes.at(n).attributes[i].name);
      EXPECT_EQ(v.attributes[i].number, played.nodes.at(n).attributes[i].number);
      EXPECT_EQ(v.attributes[i].node, played.nodes.at(n).attributes[i].node);
    }
  }
  ASSERT_EQ(sought.figures.size(), played.figures.size());
  for (size_t i = 0; i < sought.figures.size(); i++) EXPECT_EQ(sought.figures[i].values, played.figures[i].values);
  // The log and the packets: the latest of what was played through.
  ASSERT_LE(sought.log.size(), played.log.size());
  EXPECT_TRUE(std::equal(sought.log.begin(), sought.log.end(), played.log.end() - static_cast<ptrdiff_t>(sought.log.size())));
  ASSERT_LE(sought.packets.size(), played.packets.size());
  EXPECT_TRUE(std::equal(sought.packets.begin(), sought.packets.end(),
                         played.packets.end() - static_cast<ptrdiff_t>(sought.packets.size())));
  // The timelines, wherever the seek's window reaches: lit (or dark) alike at every change.
  for (const auto& [n, changes] : played.leds) {
    for (const auto& [t, l] : changes) {
      (void)l;
      if (t < since || t > now) continue;
      SCOPED_TRACE(testing::Message() << "node " << n << " at " << t);
      EXPECT_EQ(std::max(sought.leds_at(n, t), 0), played.leds_at(n, t));
    }
  }
  // The radio's rows: every change of the window, as played through.
  for (const auto& [n, changes] : played.radio) {
    SCOPED_TRACE(testing::Message() << "radio of node " << n);
    std::vector<std::pair<int64_t, uint8_t>> window;
    for (const auto& c : changes) {
      if (c.first > since && c.first <= now) window.push_back(c);
    }
    auto it = sought.radio.find(n);
    EXPECT_EQ(it == sought.radio.end() ? decltype(window){} : it->second, window);
  }
}

TEST(Cursor, SeekingGivesThePictureOfPlayingThrough) {
  const int nodes = 12;
  const std::vector<Step> steps = run_of(nodes, 90'000);
  auto h = history_of(steps);

  web::Cursor played(h, 1, nodes);
  Picture through;
  through.take(played.seek(0));
  ASSERT_EQ(played.index(), 1u);  // the start-up event, at time 0
  int compared = 0;
  for (int step = 1; played.index() < h->end(); step++) {
    through.take(step % 3 == 0 ? played.step_message() : played.step_second());
    if (step % 7 != 0) continue;
    SCOPED_TRACE(played.time());
    web::Cursor sought(h, 1, nodes);
    sought.set_filter({}, std::vector<bool>(nodes, true));  // the radio rows of every node
    web::Batch b = sought.seek(played.time());
    EXPECT_EQ(b.shown, played.index());
    EXPECT_EQ(b.time, played.time());
    EXPECT_EQ(b.messages, played.state().messages);
    EXPECT_EQ(b.since, std::max<int64_t>(0, played.time() - web::LED_WINDOW));
    Picture picture;
    picture.take(b);
    expect_same_picture(picture, through, b.since, played.time());
    compared++;
  }
  EXPECT_GT(compared, 10);
  size_t lines = 0;
  for (const Step& s : steps) lines += s.event && web::log_line_of(*s.event);
  EXPECT_EQ(through.log.size(), lines);  // a line an event but the start-up's, the switches and the records
  EXPECT_LT(lines, h->end() - nodes * 100u);
  EXPECT_FALSE(through.figures.empty());
  EXPECT_GT(through.radio.size(), size_t{nodes / 2}) << "radio-state changes are among those played through";
  size_t receptions = 0;
  for (const Step& s : steps) receptions += s.event && s.event->header.msgType == AM_RECEPTIONEVENT;
  EXPECT_GT(receptions, 100u) << "the packets of frame records are among those played through";
}

// A page that filters on a few nodes is given their lines and packets as far back as they go,
// and every packet of the last second, which its network view draws.
TEST(Cursor, ASeekGivesTheFilteredNodesLinesAsFarBackAsTheyGo) {
  const int nodes = 40;
  const std::vector<Step> steps = run_of(nodes, 150'000);
  auto h = history_of(steps);
  const int64_t t = h->last_time() * 3 / 4;
  std::vector<bool> only(web::PAGE_NODE_LIMIT);
  only[7] = true;
  web::Cursor c(h, 1, nodes);
  c.set_filter(only, only);
  web::Batch b = c.seek(t);
  std::vector<std::string> want;
  size_t at_least = 0;  // packets node 7 sent, and the last second's
  h->apply(*std::make_unique<plexa::NodeStates>(web::PAGE_NODE_LIMIT), 0, h->index_after(t),
           [&](const web::Chunk& chunk, size_t i, const plexa::Event* e, uint32_t) {
             const web::Kept& k = chunk.events[i];
             if (e == nullptr) return;
             auto line = web::log_line_of(*e);
             if (line && k.node == 7) want.push_back(line->text);
             at_least += k.type == AM_RADIOMSGSENTEVENT && (k.node == 7 || k.time >= t - SECOND);
           });
  ASSERT_GT(want.size(), 1000u);
  ASSERT_LT(want.size(), web::LOG_WINDOW);
  std::vector<std::string> got;
  for (const auto& l : b.log) {
    EXPECT_EQ(l.node, 7);
    got.push_back(l.text);
  }
  EXPECT_EQ(got, want);
  // Node 7's packets: those it sent, received or missed; all of them of the last second.
  size_t of_7 = 0, last_second = 0;
  for (const auto& p : b.packets) {
    bool seven = p.from == 7 || std::find(p.received.begin(), p.received.end(), 7) != p.received.end() ||
                 std::any_of(p.missed.begin(), p.missed.end(), [](const auto& m) { return m.first == 7; });
    EXPECT_TRUE(seven || p.time >= t - SECOND) << p.time;
    of_7 += seven;
    last_second += p.time >= t - SECOND;
  }
  EXPECT_GT(of_7, 50u);
  EXPECT_GT(last_second, 5u);
  EXPECT_GE(b.packets.size(), at_least);
  // The radio rows of node 7 alone.
  ASSERT_FALSE(b.radio_changes.empty());
  for (const auto& r : b.radio_changes) EXPECT_EQ(r.node, 7);
  // Without a filter, the latest lines of every node, and no node's radio rows.
  c.set_filter({}, {});
  b = c.seek(t);
  EXPECT_EQ(b.log.size(), web::LOG_WINDOW);
  EXPECT_TRUE(b.radio_changes.empty());
}

TEST(Cursor, StepsGoOnAndBackByOneEventAndOneSecond) {
  const std::vector<Step> steps = run_of(6, 20'000);
  auto h = history_of(steps);
  ASSERT_GT(h->last_time(), 4 * SECOND);
  web::Cursor c(h, 1, 6);
  (void)c.seek(2 * SECOND);
  const uint64_t at = c.index();
  const int64_t t = c.time();
  EXPECT_EQ(c.index(), h->index_after(2 * SECOND));
  web::Batch on = c.step_message();
  EXPECT_EQ(c.index(), at + 1);
  EXPECT_EQ(c.time(), h->at(at).time);
  EXPECT_LE(on.changed.size(), 1u);
  web::Batch back = c.back_message();
  EXPECT_TRUE(back.reset);
  EXPECT_EQ(c.index(), at);
  EXPECT_EQ(c.time(), h->at(at - 1).time);  // the moment of the last event it shows
  EXPECT_LE(c.time(), t);
  const int64_t shown = c.time();
  (void)c.step_second();
  EXPECT_EQ(c.time(), shown + SECOND);
  EXPECT_EQ(c.index(), h->index_after(shown + SECOND));
  (void)c.back_second();
  EXPECT_EQ(c.time(), shown);
  EXPECT_EQ(c.index(), at);
  // Past either end it stays there.
  (void)c.seek(0);
  (void)c.back_message();
  (void)c.back_message();
  EXPECT_EQ(c.index(), 0u);
  (void)c.seek(INT64_MAX);
  EXPECT_EQ(c.index(), h->end());
  EXPECT_EQ(c.time(), h->last_time());
  (void)c.step_message();
  (void)c.step_second();
  EXPECT_EQ(c.index(), h->end());
}

TEST(Cursor, PlaysAtItsSpeedAndStopsAtTheEnd) {
  const std::vector<Step> steps = run_of(6, 120'000);
  auto h = history_of(steps);
  ASSERT_GT(h->last_time(), 20 * SECOND);
  web::Cursor c(h, 1, 6);
  (void)c.seek(10 * SECOND);
  auto now = web::Cursor::Clock::now();
  c.set_speed(4, now);
  c.play(now);
  web::Batch b = c.tick(now + std::chrono::milliseconds(500));
  EXPECT_EQ(c.time(), 12 * SECOND);  // half a second at four times
  EXPECT_EQ(b.status, web::RunStatus::running);
  EXPECT_EQ(c.index(), h->index_after(12 * SECOND));
  c.pause();
  (void)c.tick(now + std::chrono::seconds(5));
  EXPECT_EQ(c.time(), 12 * SECOND);  // a pause holds it where it is
  // As fast as it goes: a bounded number of events a tick, to the end, where it stops.
  c.set_speed(0, now);
  c.play(now);
  uint64_t before = c.index();
  (void)c.tick(now);
  EXPECT_EQ(c.index(), before + web::MAX_EVENTS_PER_TICK);
  while (c.playing()) b = c.tick(now);
  EXPECT_EQ(c.index(), h->end());
  EXPECT_EQ(b.status, web::RunStatus::paused);
  c.play(now);
  EXPECT_FALSE(c.playing());  // nothing left to play
}

}  // namespace
