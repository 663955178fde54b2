// Starts an S3-compatible server on 127.0.0.1 for the viewer's end-to-end tests.
// Usage: node s3rver-start.js <port> <data directory> <seed directory>
// Each sub-folder of the seed directory becomes a bucket; its files (relative paths as keys) are
// stored before the server answers. Prints "ready <port>" once it listens. Credentials: the
// server's default key pair (S3RVER / S3RVER); requests must carry a valid AWS Signature V4.
'use strict'
const fs = require('node:fs')
const path = require('node:path')
const S3rver = require('@20minutes/s3rver')
const S3Object = require('@20minutes/s3rver/lib/models/object')

const [port, directory, seed] = process.argv.slice(2)

function filesUnder(dir, prefix = '') {
  const out = []
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix ? `${prefix}/${e.name}` : e.name
    if (e.isDirectory()) out.push(...filesUnder(path.join(dir, e.name), rel))
    else out.push(rel)
  }
  return out
}

async function main() {
  const buckets = seed && fs.existsSync(seed)
    ? fs.readdirSync(seed, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name)
    : []
  const server = new S3rver({
    port: Number(port),
    address: '127.0.0.1',
    directory,
    silent: true,
    configureBuckets: buckets.map((name) => ({ name })),
  })
  const addr = await server.run()
  for (const bucket of buckets) {
    for (const key of filesUnder(path.join(seed, bucket))) {
      const content = fs.readFileSync(path.join(seed, bucket, key))
      await server.store.putObject(new S3Object(bucket, key, content, {
        'content-type': 'image/jpeg',
        'content-length': String(content.length),
        'last-modified': new Date().toUTCString(),
      }))
    }
  }
  process.stdout.write(`ready ${addr.port}\n`)
  // Ends with the test that started it: stdin closes when the parent goes.
  process.stdin.resume()
  process.stdin.on('end', () => process.exit(0))
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`)
  process.exit(1)
})
