// Node attributes: what an application wants its front ends to see of a node's own state,
// by name ("hops", "queue"), as a number or a text, and relations to other nodes ("parent")
// that a view can draw. Each call is an update of the current node's attribute, sent as a
// record to the front ends that asked for attributes; with none asking it costs a load and
// a branch. Nothing is kept: a front end knows what it was sent.
//
// A name longer than 23 bytes, or a text longer than 63, is cut to fit (at a character
// boundary) and the record says so (client/plexa/wire.h, AttributeEvent). Main thread only.
#pragma once

#include <type_traits>

#include "platform/pc/records.h"

// Each for node `of`, the current node unless a component records for another (the sink for
// a reading's origin).
void records_send_attribute_number(int of, const char* name, double number);
void records_send_attribute_text(int of, const char* name, const char* text);
void records_send_attribute_node(int of, const char* name, int node);
int records_current_node();

// attribute("hops", 2), attribute("battery", 2.9): a number.
template <class T>
  requires std::is_arithmetic_v<T>
inline void attribute(const char* name, T number) {
  if (records_wanted(RECORD_ATTRIBUTES)) [[unlikely]] {
    records_send_attribute_number(records_current_node(), name, static_cast<double>(number));
  }
}
// attribute("role", "sink"): a text.
inline void attribute(const char* name, const char* text) {
  if (records_wanted(RECORD_ATTRIBUTES)) [[unlikely]] records_send_attribute_text(records_current_node(), name, text);
}
// attribute_node("parent", 4): a relation to node 4; a node below 0 (or ATTRIBUTE_NO_NODE)
// says the relation holds no node now.
inline void attribute_node(const char* name, int node) {
  if (records_wanted(RECORD_ATTRIBUTES)) [[unlikely]] records_send_attribute_node(records_current_node(), name, node);
}
// attribute_for(origin, "delivered", 12): a number of another node, which only this one knows.
template <class T>
  requires std::is_arithmetic_v<T>
inline void attribute_for(int of, const char* name, T number) {
  if (records_wanted(RECORD_ATTRIBUTES)) [[unlikely]] records_send_attribute_number(of, name, static_cast<double>(number));
}
