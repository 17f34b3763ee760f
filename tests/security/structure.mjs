// Reads escaped pages, one JSON record a line: {name, page, reference, options}, where reference
// is the same page made with a harmless value. Parses both with an HTML parser, the scripts in them
// with a script parser and the styles with a style parser, and reports every record whose
// structure differs from its reference's, or whose URLs carry a script scheme.
// Usage: node structure.mjs cases.jsonl   (exit status 1 when any record fails)

import { readFileSync } from 'node:fs';
import { parse as parseHtml } from 'parse5';
import { Parser as ScriptParser } from 'acorn';
import * as css from 'css-tree';

const scriptish = /^\s*(javascript|vbscript|data)\s*:/i;
// Attributes a browser loads or follows as URLs (an svg link's xlink:href is parsed as href).
const urlAttrs = new Set(['href', 'src', 'action', 'formaction', 'poster', 'data', 'background', 'cite']);
// Style nodes that hold a value's text, not its structure. A value the style parser cannot read
// becomes Raw, which browsers drop with its declaration: that changes no rule or declaration.
const styleAtoms = new Set(['Identifier', 'Number', 'Dimension', 'Percentage', 'Hash', 'WhiteSpace', 'Operator', 'Raw', 'Value']);

function scriptShape(code) {
    let ast;
    try {
        ast = ScriptParser.parse(code, { ecmaVersion: 'latest', sourceType: 'script' });
    } catch (e) {
        return ['script-error'];
    }
    const out = [];
    (function walk(node) {
        if (Array.isArray(node)) return node.forEach(walk);
        if (!node || typeof node.type !== 'string') return;
        out.push(node.type + (node.regex ? '/re' : node.type === 'Literal' ? ':' + typeof node.value : ''));
        for (const [k, v] of Object.entries(node)) {
            if (k !== 'loc' && v && typeof v === 'object') walk(v);
        }
        out.push('/');
    })(ast);
    return out;
}

function styleShape(text, context, urls) {
    let ast;
    try {
        ast = css.parse(text, { context });
    } catch (e) {
        return ['style-error'];
    }
    const out = [];
    css.walk(ast, {
        enter(node) {
            if (node.type === 'Url') urls.push(node.value);
            if (styleAtoms.has(node.type)) return;
            out.push(node.type + (node.type === 'Declaration' ? ':' + node.property : ''));
        },
    });
    return out;
}

function htmlShape(page, options) {
    const doc = parseHtml(page);
    const out = [];
    const urls = [];
    (function walk(node) {
        if (node.nodeName === '#text') return;  // text is content, not structure
        out.push(node.nodeName);
        for (const a of node.attrs || []) {
            out.push(options.attrNames === false ? '@' : '@' + a.name);
            if (a.name.startsWith('on')) out.push(...scriptShape(a.value));
            if (a.name === 'style') out.push(...styleShape(a.value, 'declarationList', urls));
            if (urlAttrs.has(a.name)) urls.push(a.value);
            if (a.name === 'srcset') urls.push(...a.value.split(',').map((s) => s.trim()));
        }
        const kids = node.nodeName === 'template' ? node.content.childNodes : node.childNodes || [];
        if (node.nodeName === 'script') {
            out.push(...scriptShape(kids.map((k) => k.value || '').join('')));
        } else if (node.nodeName === 'style') {
            out.push(...styleShape(kids.map((k) => k.value || '').join(''), 'stylesheet', urls));
        } else {
            kids.forEach(walk);
        }
        out.push('/' + node.nodeName);
    })(doc);
    return { shape: out.join(' '), urls };
}

let failures = 0;
let count = 0;
for (const line of readFileSync(process.argv[2], 'utf8').split('\n')) {
    if (!line.trim()) continue;
    const c = JSON.parse(line);
    count++;
    const got = htmlShape(c.page, c.options || {});
    const want = htmlShape(c.reference, c.options || {});
    const problems = [];
    if (got.shape !== want.shape) problems.push(`structure ${got.shape}\n   expected  ${want.shape}`);
    for (const u of got.urls) if (scriptish.test(u)) problems.push(`script URL ${JSON.stringify(u)}`);
    if (problems.length) {
        failures++;
        console.log(`FAIL ${c.name}: ${JSON.stringify(c.page)}\n   ${problems.join('\n   ')}`);
    }
}
console.log(`structure check: ${count} cases, ${failures} with a changed structure`);
process.exit(failures ? 1 : 0);
