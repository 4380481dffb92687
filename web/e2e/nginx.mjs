// Debian's nginx, run by a browser test on a committed site file from
// deploy/nginx/ with its placeholders filled in.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { accepting, startProcess } from './harness.mjs'

// Replaces every `from` in the text of the site file `site`, insisting
// that there is one.
export function fill(site, text, from, to) {
  assert.ok(text.includes(from), `${site} has no "${from}"`)
  return text.replaceAll(from, to)
}

// A self-signed certificate for `name`, as cert.pem and key.pem in `dir`.
export function selfSigned(dir, name) {
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-subj', `/CN=${name}`, '-days', '1', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')],
  { stdio: 'ignore' })
}

// nginx in the foreground with `site` (a filled-in site file) as its only
// site, its files in `dir`, once it accepts on 127.0.0.1:port.
export async function startNginx(dir, site, port) {
  writeFileSync(join(dir, 'site.conf'), site)
  writeFileSync(join(dir, 'nginx.conf'), `daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${dir}/client_body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include ${dir}/site.conf;
}
`)
  return startProcess('/usr/sbin/nginx', ['-p', dir, '-c', join(dir, 'nginx.conf'), '-e', join(dir, 'error.log')],
    () => accepting(port), 'nginx')
}
