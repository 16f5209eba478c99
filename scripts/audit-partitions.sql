-- Partitions a zelq audit store on PostgreSQL by time and host
-- (docs/audit-store.md, "A store that outgrows one table").
--
-- audit_entry becomes a table partitioned by time_us, one partition per day
-- (UTC), each of those partitioned by a hash of host. The rows stored so far
-- become one partition of their own, for all times before the first day; a
-- DEFAULT partition takes a row whose day has no partition yet, so that no
-- batch is ever refused. Two functions keep the days:
--
--   SELECT zelq_audit_add_days(current_date, 7, 4);  -- days from today on, 4 host parts each
--   SELECT zelq_audit_drop_before(current_date - 90); -- retention: drops whole days
--
-- Run it once, as the store's owner, on a store zelq has made (schema
-- version 3), with every zelq that feeds the store stopped:
--
--   psql -v ON_ERROR_STOP=1 -d audit -f audit-partitions.sql
--
-- It runs in one transaction: all of it happens or none. It builds the new
-- unique index on the rows stored so far, which takes a while on a large
-- store (build it ahead with CREATE UNIQUE INDEX CONCURRENTLY
-- audit_entry_host_seq_time_us_key ON audit_entry (host, seq, time_us) and it
-- is used as it is).

BEGIN;

LOCK TABLE audit_entry IN ACCESS EXCLUSIVE MODE;

DO $$
DECLARE
	version integer := (SELECT max(z.version) FROM zelq_schema z);
BEGIN
	IF version IS DISTINCT FROM 3 THEN
		RAISE EXCEPTION 'the store has schema version %; this script is for version 3', version;
	END IF;
	IF (SELECT c.relkind FROM pg_class c WHERE c.oid = 'audit_entry'::regclass) = 'p' THEN
		RAISE EXCEPTION 'audit_entry is partitioned already';
	END IF;
END $$;

-- Creates the partitions of the days from `first` on (`days` of them) that
-- do not exist yet, each split into `host_parts` parts by a hash of host.
CREATE FUNCTION zelq_audit_add_days(first date, days integer, host_parts integer) RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
	made integer := 0;
	day date;
	name text;
	from_us bigint;
BEGIN
	IF days < 1 OR host_parts < 1 THEN
		RAISE EXCEPTION 'days and host_parts must be at least 1';
	END IF;
	FOR i IN 0 .. days - 1 LOOP
		day := first + i;
		name := 'audit_entry_' || to_char(day, 'YYYYMMDD');
		CONTINUE WHEN to_regclass(name) IS NOT NULL;
		from_us := (extract(epoch FROM day::timestamp AT TIME ZONE 'UTC') * 1000000)::bigint;
		EXECUTE format('CREATE TABLE %I PARTITION OF audit_entry FOR VALUES FROM (%s) TO (%s) PARTITION BY HASH (host)',
			name, from_us, from_us + 86400000000);
		FOR part IN 0 .. host_parts - 1 LOOP
			EXECUTE format('CREATE TABLE %I PARTITION OF %I FOR VALUES WITH (MODULUS %s, REMAINDER %s)',
				name || '_h' || part, name, host_parts, part);
		END LOOP;
		made := made + 1;
	END LOOP;
	RETURN made;
END $$;

-- Drops every day partition that ends at or before `cutoff` (and the rows
-- from before partitioning once they all are), and the track rows whose
-- newest entry is older than the cutoff. Returns the partitions dropped.
CREATE FUNCTION zelq_audit_drop_before(cutoff date) RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
	dropped integer := 0;
	cutoff_us bigint := (extract(epoch FROM cutoff::timestamp AT TIME ZONE 'UTC') * 1000000)::bigint;
	part record;
BEGIN
	FOR part IN
		SELECT c.relname, pg_get_expr(c.relpartbound, c.oid) AS bound
		FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
		WHERE i.inhparent = 'audit_entry'::regclass AND NOT c.relpartbound IS NULL
	LOOP
		CONTINUE WHEN part.bound = 'DEFAULT';
		IF substring(part.bound FROM 'TO \(''?(-?[0-9]+)''?\)')::bigint <= cutoff_us THEN
			EXECUTE format('DROP TABLE %I', part.relname);
			dropped := dropped + 1;
		END IF;
	END LOOP;
	DELETE FROM track WHERE last_us < cutoff_us;
	RETURN dropped;
END $$;

DO $$
DECLARE
	view_sql text := pg_get_viewdef('cot_event'::regclass);
	first_day date := greatest(current_date + 1,
		(SELECT (to_timestamp(max(time_us) / 1000000.0) AT TIME ZONE 'UTC')::date + 1 FROM audit_entry));
	first_us bigint := (extract(epoch FROM first_day::timestamp AT TIME ZONE 'UTC') * 1000000)::bigint;
	index_name text;
BEGIN
	DROP VIEW cot_event;
	ALTER TABLE audit_entry RENAME TO audit_entry_before;
	FOR index_name IN SELECT c.relname FROM pg_index x JOIN pg_class c ON c.oid = x.indexrelid
		WHERE x.indrelid = 'audit_entry_before'::regclass
	LOOP
		EXECUTE format('ALTER INDEX %I RENAME TO %I', index_name, replace(index_name, 'audit_entry', 'audit_entry_before'));
	END LOOP;
	-- The unique (host, seq) must hold the partition keys as well; a row
	-- offered again has the same time, so it is still refused.
	CREATE TABLE audit_entry (
		id bigint NOT NULL DEFAULT nextval('audit_entry_id_seq'),
		host text NOT NULL,
		seq bigint NOT NULL,
		source text NOT NULL,
		type integer NOT NULL,
		subtype integer NOT NULL,
		correlation text NOT NULL,
		time_us bigint NOT NULL,
		stored_us bigint NOT NULL,
		classifiers json NOT NULL,
		witnesses json NOT NULL,
		snapshots json NOT NULL,
		UNIQUE (host, seq, time_us)
	) PARTITION BY RANGE (time_us);
	ALTER SEQUENCE audit_entry_id_seq OWNED BY audit_entry.id;
	CREATE INDEX audit_entry_id ON audit_entry (id);
	CREATE INDEX audit_entry_time_us ON audit_entry USING brin (time_us) WITH (autosummarize = on);
	IF to_regclass('audit_entry_before_correlation') IS NOT NULL THEN
		CREATE INDEX audit_entry_correlation ON audit_entry (correlation);
	END IF;
	-- The rows so far: their range proved by a constraint, so attaching
	-- them reads the table once.
	EXECUTE format('ALTER TABLE audit_entry_before ADD CONSTRAINT audit_entry_before_time CHECK (time_us < %s)',
		first_us);
	EXECUTE format('ALTER TABLE audit_entry ATTACH PARTITION audit_entry_before FOR VALUES FROM (MINVALUE) TO (%s)',
		first_us);
	CREATE TABLE audit_entry_default PARTITION OF audit_entry DEFAULT;
	PERFORM zelq_audit_add_days(first_day, 7, 4);
	EXECUTE 'CREATE VIEW cot_event AS ' || view_sql;
END $$;

COMMIT;
