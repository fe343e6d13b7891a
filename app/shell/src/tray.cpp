#include "shell/tray.h"
