#include "shell/window.h"
