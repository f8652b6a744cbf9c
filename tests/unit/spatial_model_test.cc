/*
 * Checks that the simple spatial model places its nodes by consuming the shared rand() sequence in
 * a fixed order.
 */
#include "platform/pc/spatial_model.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/pc/quil_state.h"

TEST(SpatialModel, ThreeDrawsPerNodeForAllNodesInOrder) {
  std::srand(1);  // the unseeded state
  spatial_model* model = create_simple_spatial_model();
  model->init();
  // The draw that follows init is kept, then the sequence is replayed from the same seed to
  // compare positions and count draws.
  int next_draw = std::rand();
  std::srand(1);
  for (int i = 0; i < ZIRNODES; i++) {
    point3D p;
    model->get_position(i, 0, &p);
    ASSERT_EQ(p.xCoordinate, std::rand() % 1000) << i;
    ASSERT_EQ(p.yCoordinate, std::rand() % 1000) << i;
    ASSERT_EQ(p.zCoordinate, std::rand() % 1000) << i;
  }
  EXPECT_EQ(std::rand(), next_draw);  // exactly 3000 draws were taken
  point3D later;
  model->get_position(17, 123456789, &later);
  EXPECT_EQ(later.xCoordinate, points[17].xCoordinate);
  EXPECT_EQ(later.zCoordinate, points[17].zCoordinate);
}
