/* NMEA 0183 radar sentence toolkit (placeholder until it lands). */
#ifndef ZELQ_MODULES_NMEA_H
#define ZELQ_MODULES_NMEA_H
#endif
