// A node-opcua client that writes the nodes an entity URI names, in one Write
// request, then prints "DONE". Values come from another client than the
// plug-in's, as they would from a device.
//
//   node writer.js '<opc.ps entity URI>' '<JSON array of [type, value]>'
//
// One [type, value] pair per node, in order: type an OPC UA built-in type name
// (Boolean, Byte, Int16, UInt32, UInt64, Double, String, ...), value a JSON
// value (64-bit integers as decimal strings). The server stamps the values.
'use strict';
const peer = require('./peer');

peer.start('writer');

const {
    OPCUAClient, AttributeIds, DataType, MessageSecurityMode, SecurityPolicy, StatusCodes,
} = require('node-opcua-client');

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

function nodeValue(type, value) {
    if (type === 'UInt64' || type === 'Int64') {
        let n = BigInt(value);
        if (n < 0n) n += 1n << 64n;
        return [Number(n >> 32n), Number(n & 0xffffffffn)];
    }
    return value;
}

async function main() {
    const { endpoint, nodeIds } = parseUri(process.argv[2]);
    const values = JSON.parse(process.argv[3]);
    if (values.length !== nodeIds.length) throw new Error(`${values.length} values for ${nodeIds.length} nodes`);
    const client = OPCUAClient.create({
        endpointMustExist: false,
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
    });
    await client.connect(endpoint);
    const session = await client.createSession();
    const statuses = await session.write(nodeIds.map((nodeId, i) => ({
        nodeId,
        attributeId: AttributeIds.Value,
        value: { value: { dataType: DataType[values[i][0]], value: nodeValue(values[i][0], values[i][1]) } },
    })));
    statuses.forEach((status, i) => {
        if (status !== StatusCodes.Good) throw new Error(`write of ${nodeIds[i]}: ${status.name}`);
    });
    // Its session closed and its folder removed first: the server allows only
    // a few sessions at once, and the writer may be killed once it has written DONE.
    await session.close();
    await client.disconnect();
    peer.removePki();
    process.stdout.write('DONE\n');
}

const guard = setTimeout(() => {
    process.stderr.write('writer: no answer within 30 s\n');
    process.exit(2);
}, 30000);
main().then(() => {
    clearTimeout(guard);
    process.exit(0);
}).catch((error) => {
    process.stderr.write(`writer: ${error && error.stack ? error.stack : error}\n`);
    process.exit(1);
});
