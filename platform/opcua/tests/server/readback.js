// A node-opcua client that reads back what an entity URI names: one line per
// node, then "DONE". Written apart from the plug-in's own client, so that a
// test of a publisher does not check its writes with the code that made them.
//
//   node readback.js '<opc.ps entity URI>'
//
// Each line: VALUE <tab> node id <tab> status <tab> data type <tab> value
// <tab> source DateTime (100 ns since 1601, or "-") <tab> source picoseconds
// below the 100 ns (units of 10 ps). Values: numbers as JavaScript writes them
// (shortest round trip), 64-bit integers in decimal, strings as JSON.
'use strict';
const peer = require('./peer');

peer.start('readback');

const {
    OPCUAClient, AttributeIds, DataType, MessageSecurityMode, SecurityPolicy,
} = require('node-opcua-client');

const EPOCH_1601 = 116444736000000000n;

function parseUri(text) {
    const match = /^opc\.ps:\/\/([^/?#]+)([^?#]*)\?([^#]*)$/.exec(text);
    if (!match) throw new Error(`not an entity URI: ${text}`);
    const [, authority, pathPart, query] = match;
    const port = /:\d+$/.test(authority) ? '' : ':4840';
    return {
        endpoint: `opc.tcp://${authority}${port}${pathPart}`,
        nodeIds: query.split('&').map(decodeURIComponent),
    };
}

function valueText(variant) {
    const type = DataType[variant.dataType];
    const value = variant.value;
    if (type === 'UInt64' || type === 'Int64') {
        let n = (BigInt(value[0] >>> 0) << 32n) + BigInt(value[1] >>> 0);
        if (type === 'Int64' && n >= (1n << 63n)) n -= (1n << 64n);
        return n.toString();
    }
    if (type === 'String') return JSON.stringify(value);
    return String(value);
}

function timeText(dataValue) {
    const date = dataValue.sourceTimestamp;
    if (!date) return ['-', '0'];
    // node-opcua keeps the part below a millisecond in sourcePicoseconds.
    const picoseconds = dataValue.sourcePicoseconds || 0;
    const ticks = BigInt(date.getTime()) * 10000n + EPOCH_1601 + BigInt(Math.floor(picoseconds / 100000));
    return [ticks.toString(), String(Math.floor((picoseconds % 100000) / 10))];
}

async function main() {
    const { endpoint, nodeIds } = parseUri(process.argv[2]);
    const client = OPCUAClient.create({
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    });
    await client.connect(endpoint);
    const session = await client.createSession();
    const results = await session.read(nodeIds.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })), 0);
    results.forEach((dataValue, i) => {
        const [ticks, picoseconds] = timeText(dataValue);
        const fields = [nodeIds[i], dataValue.statusCode.name, DataType[dataValue.value.dataType],
            valueText(dataValue.value), ticks, picoseconds];
        process.stdout.write(`VALUE\t${fields.join('\t')}\n`);
    });
    // Its session closed and its folder removed first: the server allows only
    // a few sessions at once, and the reader may be killed once it has read DONE.
    await session.close();
    await client.disconnect();
    peer.removePki();
    process.stdout.write('DONE\n');
}

const guard = setTimeout(() => {
    process.stderr.write('readback: no answer within 30 s\n');
    process.exit(2);
}, 30000);
main().then(() => {
    clearTimeout(guard);
    process.exit(0);
}).catch((error) => {
    process.stderr.write(`readback: ${error && error.stack ? error.stack : error}\n`);
    process.exit(1);
});
