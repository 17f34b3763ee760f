{{%AUTOESCAPE context="HTML"}}<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{{PAGE_TITLE}}: every pair of items</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2rem; color: #222; }
table { border-collapse: collapse; margin: 1rem 0; }
td, th { border: 1px solid #ddd; padding: .2rem .4rem; }
tr.done td { color: #999; }
</style>
</head>
<body>
<h1>{{PAGE_TITLE}}</h1>{{#A}}
<h2 id="group-{{I}}">{{A_TITLE}}</h2>{{#B}}
<table id="table-{{I}}-{{J}}" title="{{A_TITLE}} and {{B_TITLE}}">
<tr><th>first</th><th>second</th><th>outer</th><th>pair</th><th>inner</th><th>item</th><th>done</th></tr>{{#C}}{{#D}}
<tr id="row-{{I}}-{{J}}-{{K}}-{{L}}" class="{{#D_DONE}}done{{/D_DONE}}{{#D_OPEN}}open{{/D_OPEN}}" data-item="{{D_TITLE}}" aria-label="{{C_TITLE}}" data-index="{{K}}.{{L}}"><td>{{K}}</td><td>{{L}}</td><td>{{A_TITLE}}</td><td class="pair">{{B_TITLE}}</td><td>{{C_TITLE}}</td><td>{{D_TITLE}}</td><td>{{D_DONE_TEXT}}</td></tr>{{/D}}{{/C}}
</table>{{/B}}{{/A}}
</body>
</html>
