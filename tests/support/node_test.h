// Shared fixtures of the node tests: a fresh world of nodes, and the run loop's own step
// driven up to a time.
#pragma once

#include <cstdint>

// Silences output, empties the task and event queues (releasing what they hold), and zeroes
// the time, the nodes and every component array, so a test starts from a fresh process.
void node_test_reset(int nodes);

// The run loop without a time limit: drains the tasks, then takes every event due at or
// before `until` through queue_run_next_event, as a run does; the tasks of the last event
// have run when it returns.
void node_test_run_until(int64_t until);
