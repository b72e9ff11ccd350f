'use strict'
// Checks bills of materials: each file must be CycloneDX 1.5 JSON that the
// CycloneDX library's strict validator accepts (CycloneDX's own JSON
// schema, with the SPDX licence list it ships), and its licence expressions
// and package URLs must parse, which the schema leaves to plain strings.
//   node validate.cjs FILE...
// Prints a line for each file; exits with 1 if any fails.

const fs = require('node:fs')
const { Spec: CycloneDx, Validation } = require('@cyclonedx/cyclonedx-library')

const VERSION = CycloneDx.Version.v1dot5
const parseLicence = require('spdx-expression-parse')
const { PackageURL } = require('packageurl-js')

// Every licence expression and package URL in the document.
function * strings (node, key) {
  if (Array.isArray(node)) {
    for (const item of node) yield * strings(item, key)
  } else if (node !== null && typeof node === 'object') {
    for (const [name, value] of Object.entries(node)) {
      if (name === key && typeof value === 'string') yield value
      else yield * strings(value, key)
    }
  }
}

async function check (file, validator) {
  const text = fs.readFileSync(file, 'utf8')
  const errors = await validator.validate(text)
  if (errors !== null) return `not valid CycloneDX ${VERSION}: ${JSON.stringify(errors, null, 2)}`
  const document = JSON.parse(text)
  if (document.specVersion !== VERSION) return `CycloneDX ${document.specVersion}, not ${VERSION}`
  const problems = []
  for (const expression of strings(document, 'expression')) {
    try { parseLicence(expression) } catch (error) { problems.push(`licence "${expression}": ${error.message}`) }
  }
  for (const purl of strings(document, 'purl')) {
    try { PackageURL.fromString(purl) } catch (error) { problems.push(`package URL "${purl}": ${error.message}`) }
  }
  return problems.length ? problems.join('\n') : null
}

async function main (files) {
  if (files.length === 0) {
    console.error('usage: node validate.cjs FILE...')
    process.exit(2)
  }
  const validator = new Validation.JsonStrictValidator(VERSION)
  let failed = false
  for (const file of files) {
    const problem = await check(file, validator)
    if (problem === null) {
      console.log(`${file}: valid CycloneDX 1.5`)
    } else {
      console.log(`${file}: ${problem}`)
      failed = true
    }
  }
  process.exit(failed ? 1 : 0)
}

main(process.argv.slice(2)).catch(error => {
  console.error(error)
  process.exit(1)
})
