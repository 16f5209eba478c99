// Placeholder: the NMEA toolkit is being written.
#include "nmea.h"
