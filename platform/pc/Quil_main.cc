// The plexa program: everything but this entry point lives in the simulator library.
#include "platform/pc/Quil.h"

int main(int argc, char** argv) { return quil_main(argc, argv); }
