#pragma once
#include "left/left.hpp"
