// Damaged metafiles fail to load; odd but valid ones are played.
#include <gtest/gtest.h>

#include "metafile_test_util.h"
