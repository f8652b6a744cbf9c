// The spatial model: every node at a fixed random point of a 1000-unit cube.
// Its init makes the first 3000 draws of the process, which fixes the boot times.
#pragma once

#include <cstdint>

struct point3D {
  double xCoordinate;
  double yCoordinate;
  double zCoordinate;
};

struct spatial_model {
  void (*init)();
  void (*get_position)(int moteID, int64_t ftime, point3D* point);
};

extern point3D* points;  // ZIRNODES positions once init has run

spatial_model* create_simple_spatial_model();
void simple_spatial_init();
void simple_spatial_get_position(int moteID, int64_t ftime, point3D* point);
