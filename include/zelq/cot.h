/*
 * The CoT words host and CoT sensor module both spell: the type and subtype
 * of a CoT sensor's audit entries, the keys of their classifiers and the
 * destination codes.
 *
 * The module writes its entries with them (cot_event.cpp, cot_message.cpp).
 * The host treats entries as opaque classifiers, except that its stores keep
 * a track table and a cot_event view over these entries (core/audit_render,
 * the SQLite and PostgreSQL schemas) and its JSON API and status page show
 * their position, track and destination (host/http_api.cpp): all of those
 * read the codes and keys below, so a change here changes what the stores
 * keep and what the host shows, and the stores' schemas with it.
 *
 * Macros only (no functions, nothing to own, nothing shared between
 * threads), so SQL texts can be spelt with them at compile time.
 */
#ifndef ZELQ_COT_H
#define ZELQ_COT_H

#define ZELQ_COT_STRINGIFY_(x) #x
#define ZELQ_COT_STRINGIFY(x) ZELQ_COT_STRINGIFY_(x)

/* Type and subtype of a CoT sensor's audit entry (zelq_auditentry_alloc2). */
#define ZELQ_COT_EVENT_TYPE 3
#define ZELQ_COT_EVENT_SUBTYPE 81
#define ZELQ_COT_EVENT_TYPE_SQL ZELQ_COT_STRINGIFY(ZELQ_COT_EVENT_TYPE)
#define ZELQ_COT_EVENT_SUBTYPE_SQL ZELQ_COT_STRINGIFY(ZELQ_COT_EVENT_SUBTYPE)

/* Classifier keys, in the order an entry carries them. Each value is a JSON
 * object; all but the message's hold their text in "value". The target's
 * also holds its UUID's time ("inited_at") and the report's ("created") in
 * milliseconds since 1970; with the track id it feeds the track table. */
#define ZELQ_COT_KEY_SOURCE "EVENT-SOURCE"
#define ZELQ_COT_KEY_DESTINATION "EVENT-DESTINATION"
#define ZELQ_COT_KEY_TARGET "GEO-target"
#define ZELQ_COT_KEY_LAT "GEO-lat"
#define ZELQ_COT_KEY_LNG "GEO-lng"
#define ZELQ_COT_KEY_TRACK_ID "GEO-CoT-trackid"
#define ZELQ_COT_KEY_MESSAGE "message"

/* The destination codes (the decimal text of EVENT-DESTINATION's value): a
 * hostile type ("a-h...") and every other recorded type. Friendly types are
 * not recorded. */
#define ZELQ_COT_DESTINATION_OTHER 1
#define ZELQ_COT_DESTINATION_HOSTILE 2

#endif
