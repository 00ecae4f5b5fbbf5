// The OPC UA peer of the plug-in tests: a node-opcua server on 127.0.0.1 with
// one writable variable per node of the tables it is given.
//
//   node server.js --port <port> [--nodes <table.json>]... [--definition <file.xml>]...
//                  [--sessions-log <file>]
//
// A nodes table is a JSON array of {"id": "ns=1;s=Name", "type": "Double",
// "value": <optional initial value>}. A definition file (the XML interface
// definition format) adds one node per struct member, with the id
// "ns=1;s=<package>.<Struct>.<member>" and the OPC UA type of the member's type.
// The variable "ns=1;s=Kesh.MonitoredItemCount" (UInt32, read-only) counts the
// monitored items of every session's subscriptions, so that a test can see
// what a client leaves behind. A sessions log gets a line for each session
// made ("CREATED <token> <client port>"), each CloseSession received ("CLOSE
// <token> <client port>") and each session closed ("CLOSED <token> <reason>",
// or "NOT-CLOSED <token> <reason> <error>"), so that a test can tell which
// client left one open and whether its CloseSession came. Port 0 lets the
// system choose. Once listening the script prints "LISTENING <port>" on its
// standard output; it stops on SIGTERM or when its standard input closes.
'use strict';
const fs = require('fs');

const peer = require('./peer');

peer.start('server');

const { OPCUAServer } = require('node-opcua-server');
const {
    DataType, Variant, VariantArrayType, MessageSecurityMode, SecurityPolicy, coerceNodeId,
} = require('node-opcua-client');

// Types of the interface definition's members, as OPC UA built-in types.
const DEFINITION_TYPES = {
    boolean: 'Boolean', int8_t: 'SByte', uint8_t: 'Byte', int16_t: 'Int16', uint16_t: 'UInt16',
    int32_t: 'Int32', uint32_t: 'UInt32', int64_t: 'Int64', uint64_t: 'UInt64',
    float: 'Float', double: 'Double', string: 'String',
};

function parseArgs(argv) {
    const args = { port: 0, nodes: [], definitions: [], sessionsLog: null };
    for (let i = 0; i < argv.length; i += 2) {
        const [key, value] = [argv[i], argv[i + 1]];
        if (value === undefined) throw new Error(`missing value for ${key}`);
        if (key === '--port') args.port = Number(value);
        else if (key === '--nodes') args.nodes.push(value);
        else if (key === '--definition') args.definitions.push(value);
        else if (key === '--sessions-log') args.sessionsLog = value;
        else throw new Error(`unknown option ${key}`);
    }
    return args;
}

function nodesOfDefinition(file) {
    const text = fs.readFileSync(file, 'utf8');
    const nodes = [];
    const packageRe = /<package\s+name="([^"]+)"([\s\S]*?)<\/package>/g;
    for (const [, pkg, body] of text.matchAll(packageRe)) {
        for (const [, struct, members] of body.matchAll(/<struct\s+name="([^"]+)"[^>]*>([\s\S]*?)<\/struct>/g)) {
            for (const [, member, type] of members.matchAll(/<member\s+name="([^"]+)"\s+type="([^"]+)"/g)) {
                const uaType = DEFINITION_TYPES[type];
                if (!uaType) throw new Error(`${file}: no OPC UA type for ${pkg}.${struct}.${member} (${type})`);
                nodes.push({ id: `ns=1;s=${pkg}.${struct}.${member}`, type: uaType });
            }
        }
    }
    return nodes;
}

function initialValue(type, value) {
    if (value !== undefined) {
        if (type === 'DateTime') return new Date(value);
        return value;
    }
    switch (type) {
        case 'Boolean': return false;
        case 'String': return '';
        case 'DateTime': return new Date(0);
        case 'Int64': case 'UInt64': return [0, 0];
        default: return 0;
    }
}

async function main() {
    const args = parseArgs(process.argv.slice(2));
    const nodes = [];
    for (const file of args.nodes) nodes.push(...JSON.parse(fs.readFileSync(file, 'utf8')));
    for (const file of args.definitions) nodes.push(...nodesOfDefinition(file));

    const server = new OPCUAServer({
        host: '127.0.0.1',
        hostname: '127.0.0.1',
        port: args.port,
        securityModes: [MessageSecurityMode.None],
        securityPolicies: [SecurityPolicy.None],
        allowAnonymous: true,
        disableDiscovery: true,
    });
    await server.initialize();

    const addressSpace = server.engine.addressSpace;
    const namespace = addressSpace.getOwnNamespace();
    const folder = namespace.addFolder(addressSpace.rootFolder.objects, { browseName: 'Kesh' });
    for (const node of nodes) {
        const dataType = DataType[node.type];
        if (dataType === undefined) throw new Error(`unknown data type ${node.type} of ${node.id}`);
        const nodeId = coerceNodeId(node.id);
        namespace.addVariable({
            componentOf: folder,
            nodeId,
            browseName: String(nodeId.value),
            dataType: node.type,
            accessLevel: 'CurrentRead | CurrentWrite',
            userAccessLevel: 'CurrentRead | CurrentWrite',
            value: new Variant({
                dataType, arrayType: VariantArrayType.Scalar, value: initialValue(node.type, node.value),
            }),
        });
    }

    const engine = server.engine;
    namespace.addVariable({
        componentOf: folder,
        nodeId: 'ns=1;s=Kesh.MonitoredItemCount',
        browseName: 'Kesh.MonitoredItemCount',
        dataType: 'UInt32',
        minimumSamplingInterval: 100,
        value: {
            get: () => {
                let count = 0;
                for (const session of Object.values(engine._sessions || {})) {
                    const subscriptions = session.publishEngine ? session.publishEngine.subscriptions : [];
                    for (const subscription of subscriptions) count += subscription.monitoredItemCount;
                }
                return new Variant({ dataType: DataType.UInt32, value: count });
            },
        },
    });

    if (args.sessionsLog) {
        const log = fs.openSync(args.sessionsLog, 'a');
        const write = (...fields) => fs.writeSync(log, `${fields.join(' ')}\n`);
        const token = (nodeId) => (nodeId ? nodeId.toString() : '-');
        server.on('create_session', (session) => write('CREATED', token(session.authenticationToken),
            session.channel ? session.channel.remotePort : '-'));
        server.on('request', (request, channel) => {
            if (request.constructor.name !== 'CloseSessionRequest') return;
            write('CLOSE', token(request.requestHeader.authenticationToken), channel.remotePort);
        });
        // Wrapped, not listened to: a close that throws half-way leaves the
        // session counted, and the server answers its client with a bare
        // BadInternalError.
        const engine = server.engine;
        const closeSession = engine.closeSession.bind(engine);
        engine.closeSession = (authenticationToken, deleteSubscriptions, reason) => {
            try {
                closeSession(authenticationToken, deleteSubscriptions, reason);
            } catch (error) {
                write('NOT-CLOSED', token(authenticationToken), reason, JSON.stringify(String(error && error.stack)));
                throw error;
            }
            write('CLOSED', token(authenticationToken), reason);
        };
    }

    await server.start();
    process.stdout.write(`LISTENING ${server.endpoints[0].port}\n`);

    let stopping = false;
    const stop = async () => {
        if (stopping) return;
        stopping = true;
        try { await server.shutdown(0); } finally {
            process.exit(0);
        }
    };
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
    process.stdin.on('end', stop);
    process.stdin.resume();
}

main().catch((error) => {
    process.stderr.write(`server: ${error && error.stack ? error.stack : error}\n`);
    process.exit(1);
});
