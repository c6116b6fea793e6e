#pragma once
#include "right/right.hpp"
