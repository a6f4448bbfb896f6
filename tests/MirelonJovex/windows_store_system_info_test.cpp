#include "MirelonJovex/windows_store_system_info.h"

#include <gtest/gtest.h>
