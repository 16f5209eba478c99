// The few words of the CoT sensor's audit entries that the host itself reads.
// Entries are the module's, and the host treats them as opaque classifiers,
// except that its stores keep a track table and a cot_event view over the
// sensor's events and its JSON API and status page show their position and
// destination: those read the codes and keys below, so a module that changes
// one of them changes what the host shows. Macros, so SQL texts can be spelt
// with them at compile time.
#pragma once

#define ZELQ_COT_STRINGIFY_(x) #x
#define ZELQ_COT_STRINGIFY(x) ZELQ_COT_STRINGIFY_(x)

// type and subtype of a CoT sensor's event
#define ZELQ_COT_EVENT_TYPE 3
#define ZELQ_COT_EVENT_SUBTYPE 81
#define ZELQ_COT_EVENT_TYPE_SQL ZELQ_COT_STRINGIFY(ZELQ_COT_EVENT_TYPE)
#define ZELQ_COT_EVENT_SUBTYPE_SQL ZELQ_COT_STRINGIFY(ZELQ_COT_EVENT_SUBTYPE)

// Classifier keys. The track id and the target (its UUID with "created" and
// "inited_at" in milliseconds) feed the track table; the rest the view and API.
#define ZELQ_COT_KEY_TRACK_ID "GEO-CoT-trackid"
#define ZELQ_COT_KEY_TARGET "GEO-target"
#define ZELQ_COT_KEY_DESTINATION "EVENT-DESTINATION"
#define ZELQ_COT_KEY_LAT "GEO-lat"
#define ZELQ_COT_KEY_LNG "GEO-lng"
