-- The shape of every table of the target schema, one line per table, for the
-- harness: the columns migrate copies (by name, no generated columns, no
-- vec_pg), the primary key as PostgreSQL orders it (text keys in byte order,
-- as the source reads them) and as SQLite orders it, and one SQLite
-- expression per column that writes the source value as a CSV field COPY
-- reads back unchanged: NULL as an empty unquoted field, texts quoted,
-- blobs as quoted bytea hex, reals with 17 significant digits.
-- Tables without a primary key are ordered by all their columns.
--   psql -At -F '<TAB>' -f bench/table_shapes.sql
WITH cols AS (
  SELECT table_name, column_name, data_type
  FROM information_schema.columns
  WHERE table_schema = current_schema() AND is_generated = 'NEVER' AND column_name <> 'vec_pg'
),
keys AS (
  SELECT c.relname AS table_name, a.attname AS column_name, array_position(i.indkey::int2[], a.attnum) AS pos
  FROM pg_index i
  JOIN pg_class c ON c.oid = i.indrelid
  JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey)
  WHERE i.indisprimary AND c.relnamespace = current_schema()::regnamespace
),
ordered AS (
  SELECT t.table_name,
         coalesce(string_agg('"' || k.column_name || '"'
                             || CASE WHEN c.data_type IN ('text', 'character varying', 'character')
                                     THEN ' COLLATE "C"' ELSE '' END, ',' ORDER BY k.pos),
                  '') AS pg_keys,
         coalesce(string_agg('"' || k.column_name || '"', ',' ORDER BY k.pos), '') AS sqlite_keys
  FROM (SELECT DISTINCT table_name FROM cols) t
  LEFT JOIN keys k ON k.table_name = t.table_name
  LEFT JOIN cols c ON c.table_name = k.table_name AND c.column_name = k.column_name
  GROUP BY t.table_name
)
SELECT c.table_name,
       string_agg('"' || c.column_name || '"', ',' ORDER BY c.column_name) AS columns,
       coalesce(nullif(o.pg_keys, ''), string_agg('"' || c.column_name || '"'
                || CASE WHEN c.data_type IN ('text', 'character varying', 'character')
                        THEN ' COLLATE "C"' ELSE '' END, ',' ORDER BY c.column_name)) AS pg_order,
       coalesce(nullif(o.sqlite_keys, ''), string_agg('"' || c.column_name || '"', ',' ORDER BY c.column_name))
         AS sqlite_order,
       string_agg(replace(
         'CASE typeof(@) WHEN ''null'' THEN NULL WHEN ''integer'' THEN @'
         ' WHEN ''real'' THEN CASE WHEN @=9e999 THEN ''Infinity'' WHEN @=-9e999 THEN ''-Infinity'''
         ' ELSE printf(''%!.17g'',@) END'
         ' WHEN ''blob'' THEN ''"\x''||hex(@)||''"'''
         ' ELSE ''"''||replace(@,''"'',''""'')||''"'' END',
         '@', '"' || c.column_name || '"'), ',' ORDER BY c.column_name) AS csv_fields
FROM cols c
JOIN ordered o ON o.table_name = c.table_name
GROUP BY c.table_name, o.pg_keys, o.sqlite_keys
ORDER BY c.table_name;
