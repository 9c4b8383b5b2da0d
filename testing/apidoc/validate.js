// Validates an OpenAPI 2.0 document with an independent parser and prints what it found:
// node validate.js <doc.json>  ->  {"valid":true,"paths":N,"operations":N} or an error text.
const SwaggerParser = require("@apidevtools/swagger-parser");
const fs = require("fs");

const doc = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
SwaggerParser.validate(doc)
  .then((api) => {
    let operations = 0;
    for (const path of Object.values(api.paths)) operations += Object.keys(path).length;
    console.log(JSON.stringify({ valid: true, swagger: api.swagger, paths: Object.keys(api.paths).length, operations }));
  })
  .catch((err) => {
    console.log(JSON.stringify({ valid: false, error: String(err.message || err) }));
    process.exitCode = 1;
  });
