// The per-node records of the node application.
#include "apps/countled/node_record.h"

std::array<ZIR_node_record_t, ZIRNODES> ZIR_node_records;
