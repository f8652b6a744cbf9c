// The simple spatial model: random whole-number positions, fixed for the run.
#include "platform/pc/spatial_model.h"


#include "platform/pc/quil_state.h"
#include "platform/pc/random.h"

point3D* points;

spatial_model* create_simple_spatial_model() {
  spatial_model* model = static_cast<spatial_model*>(std::calloc(1, sizeof(spatial_model)));
  model->init = simple_spatial_init;
  model->get_position = simple_spatial_get_position;
  return model;
}

// All ZIRNODES nodes get a position, however many are simulated, so the number of draws
// (and with it every later draw) does not depend on the node count.
void simple_spatial_init() {
  points = static_cast<point3D*>(std::calloc(ZIRNODES, sizeof(point3D)));
  for (int i = 0; i < ZIRNODES; i++) {
    points[i].xCoordinate = zir_rand() % 1000;
    points[i].yCoordinate = zir_rand() % 1000;
    points[i].zCoordinate = zir_rand() % 1000;
  }
}

void simple_spatial_get_position(int moteID, int64_t ftime, point3D* point) {
  (void)ftime;  // nodes do not move
  *point = points[moteID];
}
