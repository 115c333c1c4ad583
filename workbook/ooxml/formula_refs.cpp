#include "formula_refs.h"
