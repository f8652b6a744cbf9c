// Node attributes: what an application wants its front ends to see of a node's own state,
// by name ("hops", "queue"), as a number or a text, and relations to other nodes ("parent")
// that a view can draw. Each call is an update of the current node's attribute, sent as a
// record to the front ends that asked for attributes; with none asking it costs a call that
// returns at once. Nothing is kept: a front end knows what it was sent.
//
// A name longer than 23 bytes, or a text longer than 63, is cut to fit (at a character
// boundary) and the record says so (client/plexa/wire.h, AttributeEvent). Main thread only.
#pragma once

#include <type_traits>

// Out of line, so that a caller's hot path is compiled as if the call were not there. `of`
// is the node the attribute is of: -1 for the current node.
void records_attribute_number(int of, const char* name, double number);
void records_attribute_text(int of, const char* name, const char* text);
void records_attribute_node(int of, const char* name, int node);

// attribute("hops", 2), attribute("battery", 2.9): a number.
template <class T>
  requires std::is_arithmetic_v<T>
inline void attribute(const char* name, T number) {
  records_attribute_number(-1, name, static_cast<double>(number));
}
// attribute("role", "sink"): a text.
inline void attribute(const char* name, const char* text) { records_attribute_text(-1, name, text); }
// attribute_node("parent", 4): a relation to node 4; a node below 0 (or 65535) says the
// relation holds no node now.
inline void attribute_node(const char* name, int node) { records_attribute_node(-1, name, node); }
// attribute_for(origin, "delivered", 12): a number of another node, which only this one knows
// (the sink, of a reading's origin).
template <class T>
  requires std::is_arithmetic_v<T>
inline void attribute_for(int node, const char* name, T number) {
  records_attribute_number(node < 0 ? 65535 : node, name, static_cast<double>(number));
}
