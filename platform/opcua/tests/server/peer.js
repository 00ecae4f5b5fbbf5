// What the node-opcua peers of the tests (server.js, readback.js, writer.js)
// share. A peer calls start() before it loads node-opcua.
//
//   node peer.js --make-seed <folder>
//
// makes the keys and certificates that every peer's own PKI folder is seeded
// with (the install fixture runs it once per build tree).
'use strict';
const fs = require('fs');
const Module = require('module');
const os = require('os');
const path = require('path');
const util = require('util');

// node-opcua keeps its PKI under XDG_CONFIG_HOME, in env-paths' folder for
// "node-opcua-default". Finding no keys there, it makes a 2048-bit RSA key for
// the server's or client's certificate and another for the server's user
// certificates, with a self-signed certificate: a server listens half a second
// later for it. So each peer's own folder starts with these files of the seed.
const SEED = path.join(__dirname, 'pki-seed');
const CONFIG = 'node-opcua-default-nodejs';
const SEEDED = [
    'PKI/own/private/private_key.pem',
    'PKI/own/certs/certificate.pem',
    'PKI/own/certs/client_certificate.pem',
    'UserPKI/own/private/private_key.pem',
];

let home;

function removePki() {
    if (home === undefined) return;
    fs.rmSync(home, { recursive: true, force: true });
    home = undefined;
}

function copySeeded(from, to) {
    for (const file of SEEDED) {
        const target = path.join(to, file);
        fs.mkdirSync(path.dirname(target), { recursive: true });
        fs.copyFileSync(path.join(from, file), target);
    }
}

// On node 20, loading node-opcua's secure channel makes a 4096-bit RSA key
// (1-2 s of CPU) to find out whether the runtime still decrypts RSA PKCS#1 v1.5,
// only to print a warning when it does not. The peers speak SecurityPolicy
// None, so the probe is left out: its module is entered in the cache as a no-op.
function skipPkcs1Probe() {
    const file = path.join(path.dirname(require.resolve('node-opcua-secure-channel')), 'verify_pcks1.js');
    if (!fs.existsSync(file)) return;
    const probe = new Module(file, module);
    probe.filename = file;
    probe.loaded = true;
    probe.exports = { testRSAPKCS1V15_EncryptDecrypt: async () => {} };
    require.cache[file] = probe;
}

// Gives the process a PKI folder of its own (removed when the process exits,
// and by removePki()), seeded when a seed exists, and sends the library's
// chatter to standard error: standard output carries the peer's own lines only.
function start(name) {
    for (const method of ['log', 'info', 'warn', 'debug']) {
        console[method] = (...args) => process.stderr.write(`${util.format(...args)}\n`);
    }
    home = fs.mkdtempSync(path.join(os.tmpdir(), `kesh-opcua-${name}-`));
    process.env.XDG_CONFIG_HOME = home;
    process.on('exit', removePki);
    if (fs.existsSync(SEED)) copySeeded(SEED, path.join(home, CONFIG));
    skipPkcs1Probe();
}

async function makeSeed(folder) {
    start('seed');
    const { OPCUAServer } = require('node-opcua-server');
    const { OPCUAClient } = require('node-opcua-client');
    await new OPCUAServer({}).initializeCM();
    await OPCUAClient.create({}).initializeCM();
    // Whole or not at all: peers starting meanwhile find no seed and make their own keys.
    const staging = fs.mkdtempSync(`${folder}.`);
    copySeeded(path.join(home, CONFIG), staging);
    fs.rmSync(folder, { recursive: true, force: true });
    fs.renameSync(staging, folder);
}

module.exports = { start, removePki };

if (require.main === module) {
    const [option, folder] = process.argv.slice(2);
    if (option !== '--make-seed' || !folder) {
        process.stderr.write('usage: node peer.js --make-seed <folder>\n');
        process.exit(2);
    }
    makeSeed(path.resolve(folder)).then(() => process.exit(0), (error) => {
        process.stderr.write(`peer: ${error && error.stack ? error.stack : error}\n`);
        process.exit(1);
    });
}
