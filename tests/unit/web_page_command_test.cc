// The bridge's check of what pages send: every field's type and range, and the errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "web/page_command.h"

namespace {

using web::PageCommandKind;
using web::parse_page_command;

// The table covers the commands whose fields fit a Case. Speed, seek, follow's event number and
// the id have no column there, so they are checked one by one after the loop.
TEST(PageCommand, AcceptsEachCommand) {
  struct Case {
    const char* text;
    PageCommandKind kind;
    // For a link, node holds the sender and receiver the other end: from 2 to 5 is expected as
    // node 2, receiver 5. A field the command's text does not carry is expected to read 0, so a
    // stray value left in one fails the row.
    uint16_t node, receiver, port, value;
    double prob;
  };
  // Several rows sit on the last accepted value: node 999, port 255, value 65535, and a prob of
  // exactly 0 and 1. Those two are written as JSON integers, so a prob must be accepted without a
  // decimal point.
  const Case cases[] = {
      {R"({"cmd":"on","node":0})", PageCommandKind::turn_on, 0, 0, 0, 0, 0},
      {R"({"cmd":"off","node":999,"id":7})", PageCommandKind::turn_off, 999, 0, 0, 0, 0},
      {R"({"cmd":"adc","node":4,"port":255,"value":65535})", PageCommandKind::set_adc, 4, 0, 255, 65535, 0},
      {R"({"cmd":"link","from":2,"to":5,"prob":0.5})", PageCommandKind::set_link, 2, 5, 0, 0, 0.5},
      {R"({"cmd":"link","from":2,"to":5,"prob":1})", PageCommandKind::set_link, 2, 5, 0, 0, 1.0},
      {R"({"cmd":"link","from":2,"to":5,"prob":0})", PageCommandKind::set_link, 2, 5, 0, 0, 0.0},
      {R"({"cmd":"pause"})", PageCommandKind::pause, 0, 0, 0, 0, 0},
      {R"({"cmd":"resume"})", PageCommandKind::resume, 0, 0, 0, 0, 0},
      {R"({"cmd":"step","by":"message"})", PageCommandKind::step_message, 0, 0, 0, 0, 0},
      {R"({"cmd":"step","by":"second"})", PageCommandKind::step_second, 0, 0, 0, 0, 0},
      {R"({"cmd":"back","by":"message"})", PageCommandKind::back_message, 0, 0, 0, 0, 0},
      {R"({"cmd":"back","by":"second"})", PageCommandKind::back_second, 0, 0, 0, 0, 0},
      {R"({"cmd":"follow"})", PageCommandKind::follow, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_page_command(c.text);
    // This has to be an ASSERT: the lines below read through the optional, which is undefined when
    // it is empty. It leaves the whole test, so the rows after a refused one are not tried.
    ASSERT_TRUE(r.command.has_value()) << r.error;
    EXPECT_EQ(r.command->kind, c.kind);
    EXPECT_EQ(r.command->node, c.node);
    EXPECT_EQ(r.command->receiver, c.receiver);
    EXPECT_EQ(r.command->port, c.port);
    EXPECT_EQ(r.command->value, c.value);
    EXPECT_DOUBLE_EQ(r.command->prob, c.prob);
  }
  // The loop parsed this same text but did not compare its id. Since that row got past the ASSERT,
  // reading the command here without a check is sound.
  EXPECT_EQ(parse_page_command(R"({"cmd":"off","node":999,"id":7})").command->id, 7);
  const struct {
    const char* text;
    // "max" is expected as speed 0. That cannot be mistaken for a number a page sent, because the
    // smallest accepted x is 0.01 and an x of 0 is refused.
    double speed;
  } speeds[] = {{R"({"cmd":"speed","x":0.01})", 0.01}, {R"({"cmd":"speed","x":1})", 1.0},
                {R"({"cmd":"speed","x":10000})", 10000.0}, {R"({"cmd":"speed","x":"max"})", 0.0}};
  for (const auto& s : speeds) {
    SCOPED_TRACE(s.text);
    auto r = parse_page_command(s.text);
    ASSERT_TRUE(r.command.has_value()) << r.error;
    EXPECT_EQ(r.command->kind, PageCommandKind::speed);
    EXPECT_DOUBLE_EQ(r.command->speed, s.speed);
  }
  // Without a from, the field must stay empty and not become 0, since 0 is itself a valid event
  // number.
  EXPECT_FALSE(parse_page_command(R"({"cmd":"follow"})").command->from.has_value());
  auto seek = parse_page_command(R"({"cmd":"seek","t":8,"at":17,"nodes":[3,65534],"radio":[]})").command;
  ASSERT_TRUE(seek.has_value());
  EXPECT_EQ(seek->at, 17u);
  // These lists go up to node 65534, well past the 999 that on, off, adc and link stop at. 65535
  // is refused in the next test.
  EXPECT_EQ(seek->log_nodes, (std::vector<uint16_t>{3, 65534}));
  EXPECT_EQ(seek->radio_nodes, std::vector<uint16_t>{});
  // A missing list leaves the optional empty, so it can be told apart from a list that names
  // nodes.
  EXPECT_FALSE(parse_page_command(R"({"cmd":"seek","t":8})").command->log_nodes.has_value());
  EXPECT_EQ(parse_page_command(R"({"cmd":"follow","from":4096})").command->from, 4096u);
  // 2,400,000,000 no longer fits a signed 32-bit integer. INT64_MAX - 1 does not survive a trip
  // through a double, which would round it to 2^63, so the time has to be read as an integer all
  // the way.
  for (int64_t t : {int64_t{0}, int64_t{2'400'000'000}, INT64_MAX - 1}) {
    auto r = parse_page_command(R"({"cmd":"seek","t":)" + std::to_string(t) + "}");
    ASSERT_TRUE(r.command.has_value()) << r.error;
    EXPECT_EQ(r.command->kind, PageCommandKind::seek);
    EXPECT_EQ(r.command->time, t);
  }
}

TEST(PageCommand, RefusesWhatIsNotACheckedCommand) {
  // Errors are compared word for word, so rewording one means changing its rows. Some numbers
  // would pass if narrowed before the range check: 65536 cut to 16 bits is node 0. The form counts
  // too: 1e3 is refused as a value although 1000 would be in range, and neither true nor "3"
  // stands for a number.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "malformed JSON"},
      {R"({"cmd":"off","node":3)", "malformed JSON"},
      {"\xff\xfe", "malformed JSON"},
      {"[1,2]", "a command must be a JSON object"},
      {R"("off")", "a command must be a JSON object"},
      {R"({"node":3})", "cmd must be a string"},
      {R"({"cmd":6,"node":3})", "cmd must be a string"},
      {R"({"cmd":"reboot","node":3})", "unknown command"},
      {R"({"cmd":"OFF","node":3})", "unknown command"},
      {R"({"cmd":"off"})", "missing field node"},
      {R"({"cmd":"off","node":3,"nodes":[4]})", "unexpected field \"nodes\""},
      {R"({"cmd":"off","node":1000})", "node must be an integer from 0 to 999"},
      {R"({"cmd":"off","node":65536})", "node must be an integer from 0 to 999"},
      {R"({"cmd":"off","node":-1})", "node must be an integer from 0 to 999"},
      {R"({"cmd":"off","node":3.5})", "node must be an integer from 0 to 999"},
      {R"({"cmd":"off","node":"3"})", "node must be an integer from 0 to 999"},
      {R"({"cmd":"off","node":true})", "node must be an integer from 0 to 999"},
      {R"({"cmd":"off","node":null})", "node must be an integer from 0 to 999"},
      {R"({"cmd":"off","node":18446744073709551615})", "node must be an integer from 0 to 999"},
      {R"({"cmd":"adc","node":1,"port":256,"value":1})", "port must be an integer from 0 to 255"},
      {R"({"cmd":"adc","node":1,"port":0,"value":65536})", "value must be an integer from 0 to 65535"},
      {R"({"cmd":"adc","node":1,"port":0,"value":-1})", "value must be an integer from 0 to 65535"},
      {R"({"cmd":"adc","node":1,"port":0,"value":1e3})", "value must be an integer from 0 to 65535"},
      {R"({"cmd":"link","from":1,"to":1000,"prob":0.5})", "to must be an integer from 0 to 999"},
      {R"({"cmd":"link","from":1000,"to":1,"prob":0.5})", "from must be an integer from 0 to 999"},
      {R"({"cmd":"link","from":1,"to":2,"prob":1.0001})", "prob must be a number from 0 to 1"},
      {R"({"cmd":"link","from":1,"to":2,"prob":-0.1})", "prob must be a number from 0 to 1"},
      {R"({"cmd":"link","from":1,"to":2,"prob":"0.5"})", "prob must be a number from 0 to 1"},
      {R"({"cmd":"step","by":"minute"})", "by must be \"message\" or \"second\""},
      {R"({"cmd":"pause","id":-4})", "id must be an integer from 0 to 2^53-1"},
      {R"({"cmd":"speed","x":0})", "x must be a number from 0.01 to 10000, or \"max\""},
      {R"({"cmd":"speed","x":10001})", "x must be a number from 0.01 to 10000, or \"max\""},
      {R"({"cmd":"speed","x":"fast"})", "x must be a number from 0.01 to 10000, or \"max\""},
      {R"({"cmd":"speed"})", "missing field x"},
      {R"({"cmd":"adc","node":1,"port":0})", "missing field value"},
      {R"({"cmd":"pause","node":1})", "unexpected field \"node\""},
      {R"({"cmd":"seek"})", "missing field t"},
      {R"({"cmd":"seek","t":-1})", "t must be a time in ticks, an integer from 0"},
      {R"({"cmd":"seek","t":1.5})", "t must be a time in ticks, an integer from 0"},
      {R"({"cmd":"seek","t":"0:0:1"})", "t must be a time in ticks, an integer from 0"},
      {R"({"cmd":"back","by":"minute"})", "by must be \"message\" or \"second\""},
      {R"({"cmd":"follow","t":3})", "unexpected field \"t\""},
      {R"({"cmd":"follow","from":-3})", "from must be an event's number, an integer from 0"},
      {R"({"cmd":"seek","t":4,"at":1.5})", "at must be an event's number, an integer from 0"},
      {R"({"cmd":"seek","t":4,"nodes":[1,65535]})", "nodes must be a list of at most 400 nodes from 0 to 65534"},
      {R"({"cmd":"seek","t":4,"radio":3})", "radio must be a list of at most 400 nodes from 0 to 65534"},
      {R"({"cmd":"seek","t":4,"radio":["3"]})", "radio must be a list of at most 400 nodes from 0 to 65534"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_page_command(c.text);
    // Nothing below reads the command, so EXPECT is enough: a text wrongly accepted is reported
    // and the remaining rows still run.
    EXPECT_FALSE(r.command.has_value());
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(PageCommand, AnErrorCarriesTheIdWhenItWasReadable) {
  auto r = parse_page_command(R"({"id":12,"cmd":"off","node":1000})");
  EXPECT_FALSE(r.command.has_value());
  // The id is read from the result and not from the command, which is empty after a refusal. Here
  // node 1000 is out of range, yet the 12 must still come back.
  EXPECT_EQ(r.id, 12);
  // Text that is not complete JSON yields no id, and the field must then be empty rather than 0,
  // which is a valid id.
  EXPECT_FALSE(parse_page_command("{").id.has_value());
}

}  // namespace
