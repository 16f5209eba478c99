// Checks GeoJSON files against RFC 7946 with the validator pinned in
// package.json: prints each file's issues and exits 1 when any has one.
//   node check.mjs FILE...
import { readFileSync } from 'node:fs';
import { getIssues } from '@placemarkio/check-geojson';

let failed = false;
for (const file of process.argv.slice(2)) {
  const issues = getIssues(readFileSync(file, 'utf8'));
  for (const issue of issues) console.log(`${file}: ${issue.message} (${issue.from}-${issue.to})`);
  if (issues.length) failed = true;
  else console.log(`${file}: valid`);
}
process.exit(failed ? 1 : 0);
