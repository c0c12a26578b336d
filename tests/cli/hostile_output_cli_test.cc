#include "hostile_fixture.h"
