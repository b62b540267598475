#!/usr/bin/env node
// Local S3 server (SigV4-verifying s3rver fork); the package ships no executable, so run its CLI.
require('../node_modules/@20minutes/s3rver/lib/cli.js').parseAsync(process.argv);
