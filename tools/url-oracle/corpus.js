// The URL corpus: inputs on their own, relative references against a set of bases, and setter
// calls. Every entry becomes one row of oracle.jsonl. Add cases at the end of a group; the order
// of rows is the order here.
'use strict';

const plain = [
  // The shell's own schemes and fronts.
  'vessa://localhost/', 'vessa://localhost/index.html', 'vessa://localhost/a/../b', 'VESSA://LOCALHOST/X',
  'vessa://localhost', 'vessa://localhost:8080/p', 'vessa://localhost:0/', 'vessa:/local', 'vessa:opaque',
  'vessa://', 'vessa:///x', 'vessa://user@localhost/', 'vessa://localhost/?', 'vessa://localhost/#',
  'vessa://localhost/a%2fb', 'vessa://local host/', 'vessa://Ä/', 'vessa://%41/', 'vessa://a%/',
  'vessa://127.1/', 'vessa://[::1]/', 'vessa://[::1/', 'vessa://[x]/', 'vessa://a:65536/', 'vessa://a:1/',
  'vessa://a^b/', 'vessa://a|b/', 'vessa://a<b/', 'vessa://a\u0001b/', 'vessa://a\u007fb/', 'vessa://a\\b/',
  'kestro-local-front://app/index.html', 'kestro-local-front://app', 'kestro-vessa://localhost/callback?code=1#x',
  'kestrodev-vessa://open?x=1', 'kestro-vessa:callback', 'KESTRO-VESSA://Host/Path', 'kestrodev-vessa:///a/b',
  'http://LOCALHOST:5173/app', 'http://localhost:5173', 'http://localhost.:5173/', 'http://LocalHost:80/app',
  'https://user:pw@host/', 'https://user@host/', 'https://:pw@host/', 'https://@host/', 'https://:@host/',
  'http://127.1/', 'http://[::1]:80/', 'http://[::1]:8080/x', 'https://[::1]:443/',
  'https://app.kestro.example/io.kestro/', 'https://app.kestro.example:443/io.kestro',
  'https://app.kestro.example:8443/', 'https://staging.kestro.example/io.kestro/?q=1#h',
  'https://api.kestro.example/v1/items?limit=20&cursor=abc%3D', 'https://cdn.kestro.example/artifacts/vessa-2.4.0-macos-x64.zip',
  // Schemes and their default ports.
  'ws://a:80/', 'ws://a:81/', 'wss://a:443', 'wss://a:444', 'ftp://a:21/', 'ftp://a:22/', 'http://a:443/',
  'https://a:80/', 'HTTP://A/', 'hTtPs://X.y/', 'ws://a', 'wss://a/?x', 'ftp://user:pw@a/f.txt',
  'git+ssh://git@host/repo.git', 'a1+-.b://x/', '1a://x/', '+a://x', 'a_b://x', 'ab', 'http:', 'https:',
  // Ports.
  'http://a:0/', 'http://a:65535/', 'http://a:65536/', 'http://a:99999999999999/', 'http://a:00080/',
  'http://a:0000000000000000000081/', 'http://a:/', 'http://a:-1/', 'http://a:8a/', 'http://a: 80/',
  'http://a:80 x/', 'http://a:0080', 'http://[::1]:', 'http://a:80?q', 'http://a:80#f', 'http://a:80\\x',
  'foo://a:80\\x', 'http://:80/', 'http://a:b:c/', 'http://a::80/',
  // Credentials.
  'http://a:b@c:d@host/', 'http://a@b@host/', 'http://@host/', 'http://:@host/', 'http://us er:p ss@host/',
  'http://\u00fc:\u00f6@host/', 'http://%41:%42@host/', 'http://a:b@/', 'http://a@:80/', 'http://a:b@host:8080/',
  'vessa://u:p@h/', 'http://user:pa:ss@host/', 'http://a\\b@host/', 'foo://a\\b@host/',
  'http://u;=[]^|@host/', 'http://u"<>`{}@host/', 'http://u/@host/', 'http://u?@host/', 'http://u#@host/',
  'http://@/', 'http://a@/', 'http://a@b@/', 'foo://@/', 'foo://a@/',
  // ASCII hosts.
  'http://EXAMPLE.COM/', 'http://example.com./', 'http://ex%41mple.com/', 'http://ex%2Eample.com',
  'http://a%2fb/', 'http://%zz/', 'http://a b/', 'http://a<b/', 'http://a>b/', 'http://a^b/', 'http://a|b',
  'http://a%/', 'http://a%25/', 'http://a%00/', 'http://a\u0001b/', 'http://a\u007fb/', 'http://_/',
  'http://a_b.c/', 'http://-/', 'http://a..b/', 'http://./', 'http://../', 'http://a.b.c.d.e/',
  'http://*.example/', "http://a!$&'()*+,;=b/", 'http://a~b/', 'http://a"b/', 'http://a`b/', 'http://a{b}/',
  'http://a%20b/', 'http://a%5Bb/', 'http://xn-a/', 'http://a--b/', 'http://' + 'a'.repeat(64) + '.com/',
  'http://' + 'ab.'.repeat(90) + 'com/', 'http://a/b', 'http://a?b', 'http://a#b',
  // IPv4.
  'http://127.0.0.1/', 'http://127.0.1/', 'http://2130706433/', 'http://0x7f000001/', 'http://0x7F.1/',
  'http://0177.0.0.1/', 'http://017700000001/', 'http://0/', 'http://0x/', 'http://0x.0x.0/',
  'http://255.255.255.255/', 'http://256.0.0.1/', 'http://4294967295/', 'http://4294967296/',
  'http://1.2.3.4.5/', 'http://1.2.3.4./', 'http://1.2.3.4../', 'http://1..2/', 'http://1.2.3.09/',
  'http://09/', 'http://08.1/', 'http://0x1g/', 'http://1.2.3.0x1g/', 'http://a.1/', 'http://1.a/',
  'http://127.0.0.1.example/', 'http://999999999999999999999/', 'http://0x100000000/', 'http://1.0x1000000/',
  'http://1.0xffffff/', 'http://1.256.3/', 'http://1.2.65535/', 'http://1.2.65536/', 'http://%31%32%37.0.0.1/',
  'http://\uff11\uff12\uff17.0.0.1/', 'http://127.0.0.1:8080/', 'http://0..0x300/', 'http://0xffffffff/',
  'http://00000000000000000000000000000001/', 'http://0x00000000000000000000000000000001/', 'http://1.2.3.4.',
  'http://.1.2.3/', 'http://1.2.3.4.5./', 'http://0X7F.0.0.1/', 'http://127.0.0.0x/', 'http://1e1/',
  'http://a.0x/', 'http://a.09/', 'file://127.1/x',
  // IPv6.
  'http://[::1]/', 'http://[::]/', 'http://[1:2:3:4:5:6:7:8]/', 'http://[1:0:0:0:0:0:0:8]/',
  'http://[1:0:0:2:0:0:0:3]/', 'http://[1:0:0:2:0:0:3:4]/', 'http://[0:0:0:0:0:0:0:0]/', 'http://[1:0:2:3:4:5:6:7]/',
  'http://[::ffff:127.0.0.1]/', 'http://[::127.0.0.1]/', 'http://[1::2:3.4.5.6]/', 'http://[FFFF::]/',
  'http://[1:2:3:4:5:6:7:8:9]/', 'http://[1::2::3]/', 'http://[:1]/', 'http://[1:]/', 'http://[::1/',
  'http://[::1]x/', 'http://[g::1]/', 'http://[::1.2.3]/', 'http://[::1.2.3.4.5]/', 'http://[::01.2.3.4]/',
  'http://[::256.2.3.4]/', 'http://[1:2:3:4:5:6:7:1.2.3.4]/', 'http://[1:2:3:4:5:6:1.2.3.4]/',
  'http://[12345::]/', 'http://[0001:0002::]/', 'http://[::1]:65536/', 'http://[::%31]/',
  'http://[2001:db8::1]:8443/path', 'http://[::1.]/', 'http://[::.1]/', 'http://[1:2:3:4:5:6:7::]/',
  'http://[::1:2:3:4:5:6:7]/', 'http://[1:2:3:4:5:6:7:8::]/', 'http://[]/', 'http://[:]/', 'http://[:::]/',
  'http://[::1]]/', 'http://[[::1]/', 'http://[::1]:80x/', 'http://a[::1]/', 'http://[::ffff:1.2.3.4]:90/',
  'http://[0:0::1:0:0]/', 'http://[::1%25eth0]/', 'http://[\u00e4::1]/', 'file://[::1]/x', 'file://[::1/x',
  // IDNA.
  'http://\u00e4.com/', 'http://\u00c4.com', 'http://xn--4ca.com/', 'http://XN--4CA.COM/', 'http://b\u00fccher.example/',
  'http://m\u00fcnchen.de/', 'http://\u65e5\u672c\u8a9e\u3002\uff2a\uff30/', 'http://\u4f8b\u3048.\u30c6\u30b9\u30c8/',
  'http://\u00df.de/', 'http://fa\u00df.de/', 'http://\u03c2.gr', 'http://a\u200cb/',
  'http://\u0646\u0627\u0645\u0647\u200c\u0627\u06cc.com/', 'http://\ud83d\udca9.la/', 'http://xn--ls8h.la/', 'http://xn--/',
  'http://xn--a/', 'http://xn--abc-/', 'http://xn--zca/', 'http://\uff25\uff58\uff41\uff4d\uff50\uff4c\uff45.com/',
  'http://ex%C3%A4mple.com/', 'http://%C3%A4/', 'http://%FF/', 'http://%C3/', 'http://\u00ad/', 'http://a\u00adb/',
  'http://\u2488com/', 'http://\ufffd/', 'http://a.b\u3002c/', 'http://a\uff0eb\uff61c/', 'http://-\u00e4.com',
  'http://\u00e4-.com', 'http://ab--\u00e4.com', 'http://xn--ab---ooa.com', 'http://a\u05d0.com', 'http://\u00e4_b',
  'http://\u0301a/', 'http://\uff58\uff4e--4ca.com/', 'http://\u216b.com/', 'http://\u01c5.com/', 'http://\u00e4.\u00e4./',
  'http://\u00e4..com/', 'http://\u00e4%2ecom/', 'http://\u00e4 b/', 'http://\u00e4<b/', 'http://\u00e4%25b/',
  'http://xn--4ca.xn--4ca/', 'http://xn--4CA.com/', 'http://Xn--4ca.com/', 'http://xn--ls8h/', 'http://xn--l/',
  'http://\u0627\u0644\u0639\u0631\u0628\u064a\u0629.example/', 'http://\u0440\u0444.example/',
  'http://\u0915\u093f.example/', 'http://\u00e41.2/', 'http://1.\u00e4/', 'http://\uff10\uff58\uff17\uff46.1/',
  'file://\u00e4/x', 'ws://\u00e4:80/', 'https://\u00e4:443/', 'http://\u200d/', 'http://\u3002/',
  'http://\u00e4`b/', 'http://\u65e5\u672c`/', "http://\u00e4!$&'()*+,;=~b/", 'http://\u00e4{}"b/', 'http://\u0130.com/',
  'http://\u0131.com/', 'http://\u212a.com/', 'http://\ufb00.com/', 'http://a\u0301.com/', 'http://%E2%80%8C/',
  'http://\u00e4%2F/', 'http://xn--4ca%2ecom/', 'http://\u00e4.1/', 'http://\u00e4.0x1/',
  'http://' + 'a'.repeat(70) + '\u00e4.com/', 'http://' + '\u00e4'.repeat(70) + '.com/',
  'http://' + '\u65e5\u672ca'.repeat(30) + '.com/', 'http://' + 'a'.repeat(300) + '\u00e4.com/',
  'http://\u00e4\uff21\u00df\ud83d\udca9/', 'http://\u65e5\u672c--B+/', 'http://\u00df1--\u65e5\u672c/', 'http://-\u0301/',
  'http://\u00df\u00ad\u0301/', 'http://\u00adxn--K/', 'http://\u00ad./', 'http://xn--\ud83d\udca9/', 'http://\u1e9e.de/',
  // The bidi rule, label by label.
  'http://\u05d0.a-/', 'http://-\u05d0/', 'http://a\u05d0/', 'http://\u05d0a/', 'http://a\u05d0a/', 'http://\u05d0!/',
  'http://\u05d0$\u05d0/', 'http://\u05d0a\u05d0/', 'http://\u0661a/', 'http://a\u0661/', 'http://\u0627\u0661\u0031/',
  'http://\u0627\u0030/', 'http://\u05d01\u0301/', 'http://\u05d0-\u0301/', 'http://xn--a-zhc/', 'http://xn--4db.xn--a-0hc/',
  // Paths and dot segments.
  'http://a/b/c/../d', 'http://a/b/./c', 'http://a/b/%2e/c', 'http://a/b/%2E%2e/c', 'http://a/b/.%2E/c',
  'http://a/b/%2e./c', 'http://a/..', 'http://a/../../x', 'http://a/b/..', 'http://a/b/.', 'http://a/b/c/..?q',
  'http://a/b/c/.#f', 'http://a/./', 'http://a/.../', 'http://a/..a/', 'http://a/a..', 'http://a/%2e%2',
  'vessa://localhost/a/./b/../c', 'vessa:/a/../../b', 'vessa:a/../b', 'foo://h/..//x', 'http://a//b//c',
  'http://a\\b\\c', 'http://a/b\\..\\c', 'foo://a/b\\..\\c', 'foo:/a\\b', 'http:\\\\a\\b', 'http:/a/b',
  'http:a/b', 'https:////a/b', 'http://a/%7e/', 'http://a/\u00fc/', 'http://a/ a /', 'http://a/"<>`{}|^/',
  'http://a/%/', 'http://a/%zz/', 'http://a/%41/', 'http://a/\u0000x/', 'http://a/\u007f/', 'http://a/\ud83d\udca9',
  'http://a/?q#f', 'http://a/#', 'http://a/?', 'http://a/?#', 'http://a?', 'http://a#', 'vessa:x?', 'vessa:x#',
  'http://a/;p?q', "http://a/'/", 'http://a/[]/', 'http://a/:@!$&()*+,;=/', 'foo:/.//x', 'foo:/..//x',
  'foo:/./x', 'foo:/ /x', 'foo:////x', 'foo:///x/..//y', 'http://a/..//x', 'http://a/.//x',
  // Queries and fragments.
  "http://a/?q=\"<>'`#f", "foo://a/?q='", 'http://a/?\u00fc', 'http://a/?%zz', 'http://a/?a b',
  "http://a/#a b\"<>`'", 'http://a/#\u00fc', 'http://a/#%zz', 'http://a/#\u0000', 'http://a/?x#y#z',
  'http://a/#?x', 'http://a/?{}|^\\', 'http://a/?#?#', 'foo:x?a b#c d', 'http://a/?\u0001\u007f',
  'http://a/#\u0001\u007f', 'http://a/?q=1&q=2', 'http://a/?%41', 'http://a/#%41',
  // Trimming, tabs and newlines.
  '  http://a/  ', '\u0000\u001fhttp://a/\u0001 ', 'ht\ttp://a/', 'http://a\n.com/', 'http://a/\r\nb',
  '\thttp://a/?x\t#y\n', 'http://a/ #x ', 'vessa:a b  ', ' \u0000 ', '\u00a0http://a/', 'http://a/\u00a0',
  'http://a:8\t0/', 'http://[::\n1]/', 'h\nttp://\ra\t/',
  // Opaque paths.
  'mailto:user@example.com', 'data:text/plain,hi there', 'javascript:alert(1)', 'vessa:a b ?q', 'vessa:a b #q',
  'vessa:a\u0001b', 'vessa:\u00e4', 'about:blank', 'urn:isbn:123', 'sc:\\../', 'a:', 'a:/', 'a://', 'a:///',
  'a:////', 'a:?x', 'a:#x', 'a: b', 'a:%zz', 'a:\u007f', 'blob:https://a.com/uuid', 'blob:http://a.com:8080/u',
  'blob:ftp://a.com/x', 'blob:vessa://a/x', 'blob:uuid', 'blob:file:///x',
  // Files.
  'file:///home/u/x', 'file://localhost/x', 'file://LOCALHOST/x', 'file://host/x', 'file:///C:/x',
  'file:///C|/x', 'file:/C|/x', 'file:C|/x', 'file:c:\\x', 'file://C:/x', 'file://C|/x', 'file:///C:/../..',
  'file:///C:/a/../..', 'file://host/C:/..', 'file:x', 'file:', 'file://', 'file:///', 'file://ä/x',
  'file://user@host/x', 'file://host:80/x', 'file:///x?q#f', 'FILE:///X', 'file:\\\\host\\share',
  'file:/..', 'file:..', 'file:///./x', 'file://localhost', 'file:///C:', 'file:///C:/', 'file:///%43%7C/',
  'file://host/C|/foo', 'file://localhost/C:/', 'file:////x', 'file://///x', 'file://%41/x', 'file://a%2fb/',
  'file:///C%3A/x', 'file:///c:/../x', 'file:C:', 'file:/C:/', 'file:///CC:/', 'file:///1:/', 'file://localhost./x',
  'file://localhost:/x', 'file://host/x?', 'file://host/x#', 'file:?q', 'file:#f', 'file://LocalHost/C|',
  // Failures without a base.
  '', ' ', 'g', '/g', '//g', '?q', '#f', '%', 'http', '://a', '123://a/',
];

const bases = [
  'http://a/b/c/d;p?q', 'https://app.kestro.example/io.kestro/', 'vessa://localhost/app/index.html',
  'file:///C:/dir/file', 'file://host/dir/file', 'foo://h/p/q', 'foo:/p/q', 'mailto:x', 'vessa:opaque#x',
  'http://a/b?q#f', 'kestro-vessa://localhost/',
];

const refs = [
  'g', './g', 'g/', '/g', '//g', '?y', 'g?y', '#s', 'g#s', 'g?y#s', ';x', 'g;x', '', '.', './', '..', '../',
  '../g', '../..', '../../', '../../g', '../../../g', '../../../../g', '/./g', '/../g', 'g.', '.g', 'g..',
  '..g', './../g', './g/.', 'g/./h', 'g/../h', 'g;x=1/./y', 'g;x=1/../y', 'g?y/./x', 'g#s/../x', 'http:g',
  '\\g', '\\\\g', '//g:8080/x', 'https://other/', 'vessa://other/', 'C|/x', '/C:/x', '//host/x', 'file:g',
  '?', '#', '  g  ', 'g\th', '\u00e4', '%2e%2e/x', 'foo:bar', '//[::1]/', '//:80/', '//@h/', 'http://',
  'http:', 'http:/x', 'mailto:y', 'file:', 'file:/x', 'vessa:', 'foo:', 'foo:/', '/', '//', '///x',
];

const setterTargets = {
  username: ['https://user:pw@host/', 'file:///x', 'vessa:opaque', 'vessa://h/', 'vessa:///x', 'http://h/'],
  password: ['https://user:pw@host/', 'file://host/x', 'vessa://h/', 'http://h/'],
  search: ['https://a/p?old#f', 'vessa://localhost/p', 'vessa:a b ?q', 'vessa:a b ?q#f', 'http://a/'],
  hash: ['https://a/p?q#old', 'vessa://localhost/p', 'vessa:a b #q', 'vessa:a b ?q#f', 'http://a/'],
  pathname: ['https://a/p?q#f', 'vessa://localhost/p', 'vessa:/x', 'mailto:x', 'file:///C:/x', 'file://h/x', 'foo://h'],
};
const setterValues = {
  username: ['', 'u', 'u:p@/', '\u00fc', 'a b', '%41', "u;=[]^|'"],
  password: ['', 'p', 'p:w@/', '\u00fc', 'a b'],
  search: ['', '?', '?a', 'a b', '#x', '??x', '\t?x', '\u00fc', "'", 'a\nb', '%zz'],
  hash: ['', '#', '#a', 'a b', '`', '\u00fc', '##', 'a\tb'],
  pathname: ['', '/', 'a', '/a/../b', '\\a\\b', 'a?b#c', '%2e', '//x', '..', 'C|', '/C|/..', ' x '],
};

const cases = plain.map((input) => ({ input }));
cases.push({ input: 'g', base: 'not a url' }, { input: 'http://a/', base: '' });
for (const base of bases) for (const input of refs) cases.push({ input, base });
for (const [set, targets] of Object.entries(setterTargets)) {
  for (const input of targets) for (const value of setterValues[set]) cases.push({ input, set, value });
}
module.exports = cases;
