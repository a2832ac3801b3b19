'use strict';
// Reads a request body whole; past `limit` bytes the rest is dropped.
function readBody(req, limit = Infinity) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= limit) chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', () => resolve(Buffer.concat(chunks)));
  });
}

module.exports = { readBody };
