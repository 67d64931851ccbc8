  // ---- filter patterns ------------------------------------------------------------------
  // Sets of UTF-16 code units: ranges [lo, hi] made into a table for ASCII
  // and a range list above it.
  var DIGIT = [[48, 57]];
  var WORD = [[48, 57], [65, 90], [95, 95], [97, 122]];
  var SPACE = [[9, 13], [32, 32], [160, 160], [5760, 5760], [8192, 8202], [8232, 8233], [8239, 8239], [8287, 8287],
    [12288, 12288], [65279, 65279]];
  var LINE_ENDS = [[10, 10], [13, 13], [8232, 8233]];
  function complement(ranges) {
    var sorted = ranges.slice().sort(function (a, b) { return a[0] - b[0]; });
    var out = [], at = 0;
    listEach(sorted, function (r) {
      if (r[0] > at) listPush(out, [at, r[0] - 1]);
      at = Math.max(at, r[1] + 1);
    });
    if (at <= 0xFFFF) listPush(out, [at, 0xFFFF]);
    return out;
  }
  function makeSet(ranges, negated) {
    var ascii = new Uint8Array(128), high = [];
    listEach(ranges, function (r) {
      for (var c = r[0]; c <= Math.min(r[1], 127); c++) ascii[c] = 1;
      if (r[1] > 127) listPush(high, [Math.max(r[0], 128), r[1]]);
    });
    return {ascii: ascii, high: high, neg: !!negated};
  }
  function inSet(set, c) {
    var found = false;
    if (c < 128) {
      found = set.ascii[c] === 1;
    } else {
      for (var i = 0; i < set.high.length; i++) {
        if (c >= set.high[i][0] && c <= set.high[i][1]) {
          found = true;
          break;
        }
      }
    }
    return found !== set.neg;
  }
  var WORD_SET = makeSet(WORD, false);
  function isWordAt(s, i) { return i >= 0 && i < s.length && inSet(WORD_SET, s.charCodeAt(i)); }

  var INVALID = "Invalid pattern";
  var EXPENSIVE = "patternTooExpensive";
  function Refusal(text) { this.text = text; }

  // The tree of a pattern: {t: "seq", items}, {t: "alt", alts}, {t: "rep", min, max, node},
  // {t: "set", ranges, neg}, {t: "assert", kind}.
  function parsePattern(s) {
    var i = 0;
    var named = /\(\?<[^=!]/.test(s);
    function isDigit(c) { return c >= "0" && c <= "9"; }
    function isHex(c) { return !!c && /[0-9a-fA-F]/.test(c); }
    function literal(code) { return {t: "set", ranges: [[code, code]], neg: false}; }
    function classEscape(c) {
      switch (c) {
        case "d": return {ranges: DIGIT, neg: false};
        case "D": return {ranges: DIGIT, neg: true};
        case "w": return {ranges: WORD, neg: false};
        case "W": return {ranges: WORD, neg: true};
        case "s": return {ranges: SPACE, neg: false};
        case "S": return {ranges: SPACE, neg: true};
      }
      return null;
    }
    // After a backslash: a class escape {ranges, neg}, an assertion, or a code unit.
    function escape(inClass) {
      var c = s[i++];
      if (c === undefined) throw new Refusal(INVALID);
      var cls = classEscape(c);
      if (cls) return {cls: cls};
      switch (c) {
        case "b": return inClass ? {code: 8} : {assert: "wordb"};
        case "B": return inClass ? {code: 66} : {assert: "notwordb"};
        case "t": return {code: 9};
        case "n": return {code: 10};
        case "v": return {code: 11};
        case "f": return {code: 12};
        case "r": return {code: 13};
        case "0":
          if (isDigit(s[i])) throw new Refusal(EXPENSIVE);
          return {code: 0};
        case "c":
          if (s[i] && /[A-Za-z]/.test(s[i])) return {code: s.charCodeAt(i++) % 32};
          throw new Refusal(EXPENSIVE);
        case "x":
          if (isHex(s[i]) && isHex(s[i + 1])) {
            var x = parseInt(s.substr(i, 2), 16);
            i += 2;
            return {code: x};
          }
          return {code: 120};
        case "u":
          if (isHex(s[i]) && isHex(s[i + 1]) && isHex(s[i + 2]) && isHex(s[i + 3])) {
            var u = parseInt(s.substr(i, 4), 16);
            i += 4;
            return {code: u};
          }
          return {code: 117};
        case "k":
          if (named) throw new Refusal(EXPENSIVE);
          return {code: 107};
      }
      if (isDigit(c)) throw new Refusal(EXPENSIVE);  // a back-reference or an octal escape
      return {code: c.charCodeAt(0)};
    }
    function charClass() {
      i++;  // [
      var neg = false;
      if (s[i] === "^") {
        neg = true;
        i++;
      }
      var ranges = [];
      function add(a) {
        if (a.cls) {
          listEach(a.cls.neg ? complement(a.cls.ranges) : a.cls.ranges, function (r) { listPush(ranges, r); });
        } else {
          listPush(ranges, [a.code, a.code]);
        }
      }
      function atom() {
        if (s[i] === "\\") {
          i++;
          return escape(true);
        }
        return {code: s.charCodeAt(i++)};
      }
      while (s[i] !== "]") {
        if (i >= s.length) throw new Refusal(INVALID);
        var a = atom();
        if (s[i] === "-" && i + 1 < s.length && s[i + 1] !== "]") {
          i++;
          var b = atom();
          if (a.cls || b.cls) {
            add(a);
            add({code: 45});
            add(b);
          } else {
            if (a.code > b.code) throw new Refusal(INVALID);
            listPush(ranges, [a.code, b.code]);
          }
        } else {
          add(a);
        }
      }
      i++;  // ]
      return {t: "set", ranges: ranges, neg: neg};
    }
    function atom() {
      var c = s[i];
      if (c === "^") {
        i++;
        return {t: "assert", kind: "start"};
      }
      if (c === "$") {
        i++;
        return {t: "assert", kind: "end"};
      }
      if (c === ".") {
        i++;
        return {t: "set", ranges: LINE_ENDS, neg: true};
      }
      if (c === "[") return charClass();
      if (c === "\\") {
        i++;
        var e = escape(false);
        if (e.cls) return {t: "set", ranges: e.cls.ranges, neg: e.cls.neg};
        if (e.assert) return {t: "assert", kind: e.assert};
        return literal(e.code);
      }
      if (c === "(") {
        i++;
        if (s[i] === "?") {
          if (s[i + 1] === ":") {
            i += 2;
          } else if (named && s[i + 1] === "<" && s[i + 2] !== "=" && s[i + 2] !== "!") {
            var close = s.indexOf(">", i);
            if (close < 0) throw new Refusal(INVALID);
            i = close + 1;
          } else {
            throw new Refusal(EXPENSIVE);  // look-around and the like
          }
        }
        var inner = alternation();
        if (s[i] !== ")") throw new Refusal(INVALID);
        i++;
        return inner;
      }
      if (c === "*" || c === "+" || c === "?") throw new Refusal(INVALID);
      i++;
      return literal(c.charCodeAt(0));
    }
    function quantified(node) {
      var c = s[i], min, max;
      if (c === "*") {
        min = 0;
        max = Infinity;
        i++;
      } else if (c === "+") {
        min = 1;
        max = Infinity;
        i++;
      } else if (c === "?") {
        min = 0;
        max = 1;
        i++;
      } else if (c === "{") {
        var m = /^\{(\d+)(,(\d*))?\}/.exec(textSlice(s, i));
        if (!m) return node;  // a brace that is no quantifier is a literal
        min = parseInt(m[1], 10);
        max = m[2] === undefined ? min : m[3] === "" ? Infinity : parseInt(m[3], 10);
        i += m[0].length;
      } else {
        return node;
      }
      if (s[i] === "?") i++;  // lazy: the same matches
      if (min > PROGRAM_MAX || (max !== Infinity && max > PROGRAM_MAX)) throw new Refusal(EXPENSIVE);
      if (max < min) throw new Refusal(INVALID);
      return {t: "rep", min: min, max: max, node: node};
    }
    function sequence() {
      var items = [];
      while (i < s.length && s[i] !== "|" && s[i] !== ")") listPush(items, quantified(atom()));
      return {t: "seq", items: items};
    }
    function alternation() {
      var alts = [sequence()];
      while (s[i] === "|") {
        i++;
        listPush(alts, sequence());
      }
      return alts.length === 1 ? alts[0] : {t: "alt", alts: alts};
    }
    var tree = alternation();
    if (i !== s.length) throw new Refusal(INVALID);
    return tree;
  }

  // The program: {op: "char", set} | {op: "split", x, y} | {op: "jmp", x} | {op: "assert", kind} | {op: "match"}.
  function compileTree(tree) {
    var prog = [];
    var visits = 0;
    function push(op) {
      if (prog.length >= PROGRAM_MAX) throw new Refusal(EXPENSIVE);
      listPush(prog, op);
      return prog.length - 1;
    }
    function emit(n) {
      if (++visits > VISITS_MAX) throw new Refusal(EXPENSIVE);
      var k;
      switch (n.t) {
        case "seq":
          listEach(n.items, emit);
          return;
        case "alt": {
          var jumps = [];
          for (k = 0; k < n.alts.length - 1; k++) {
            var split = push({op: "split", x: 0, y: 0});
            prog[split].x = prog.length;
            emit(n.alts[k]);
            listPush(jumps, push({op: "jmp", x: 0}));
            prog[split].y = prog.length;
          }
          emit(n.alts[n.alts.length - 1]);
          listEach(jumps, function (j) { prog[j].x = prog.length; });
          return;
        }
        case "rep": {
          for (k = 0; k < n.min; k++) emit(n.node);
          if (n.max === Infinity) {
            var loop = push({op: "split", x: 0, y: 0});
            prog[loop].x = prog.length;
            emit(n.node);
            push({op: "jmp", x: loop});
            prog[loop].y = prog.length;
          } else {
            var splits = [];
            for (k = n.min; k < n.max; k++) {
              var sp = push({op: "split", x: 0, y: 0});
              prog[sp].x = prog.length;
              listPush(splits, sp);
              emit(n.node);
            }
            listEach(splits, function (sp2) { prog[sp2].y = prog.length; });
          }
          return;
        }
        case "set":
          push({op: "char", set: makeSet(n.ranges, n.neg)});
          return;
        case "assert":
          push({op: "assert", kind: n.kind});
          return;
      }
      throw new Refusal(EXPENSIVE);
    }
    emit(tree);
    push({op: "match"});
    return prog;
  }

  // A compiled pattern's test: true, false, or null once the call's steps are spent.
  function compilePattern(p) {
    p = String(p);
    if (p.length > PATTERN_MAX_UNITS) return {error: INVALID};
    try { new RegExp(p); } catch (e) { return {error: INVALID}; }
    var prog;
    try {
      prog = compileTree(parsePattern(p));
    } catch (e) {
      return {error: e instanceof Refusal ? e.text : EXPENSIVE};
    }
    var steps = 0;
    var mark = new Float64Array(prog.length);
    var stamp = 0;
    var stack = [];
    function test(text) {
      if (steps > STEPS_MAX) return null;
      var matched = false;
      // Follows the moves that consume nothing from pc at pos; CHAR threads go to list.
      function add(list, pc, pos) {
        stack.length = 0;
        listPush(stack, pc);
        while (stack.length) {
          var at = stack.pop();
          if (mark[at] === stamp) continue;
          mark[at] = stamp;
          if (++steps > STEPS_MAX) return false;
          var op = prog[at];
          switch (op.op) {
            case "jmp": listPush(stack, op.x); break;
            case "split": listPush(stack, op.y, op.x); break;
            case "char": listPush(list, at); break;
            case "match": matched = true; break;
            case "assert": {
              var ok = op.kind === "start" ? pos === 0
                : op.kind === "end" ? pos === text.length
                : op.kind === "wordb" ? isWordAt(text, pos - 1) !== isWordAt(text, pos)
                : isWordAt(text, pos - 1) === isWordAt(text, pos);
              if (ok) listPush(stack, at + 1);
              break;
            }
          }
        }
        return true;
      }
      var threads = [];
      stamp++;
      if (!add(threads, 0, 0)) return null;
      if (matched) return true;
      for (var pos = 0; pos < text.length; pos++) {
        var c = text.charCodeAt(pos);
        var next = [];
        stamp++;
        for (var t = 0; t < threads.length; t++) {
          if (++steps > STEPS_MAX) return null;
          if (inSet(prog[threads[t]].set, c) && !add(next, threads[t] + 1, pos + 1)) return null;
        }
        if (!add(next, 0, pos + 1)) return null;  // the unanchored search starts again here
        if (matched) return true;
        threads = next;
      }
      return false;
    }
    return {test: test};
  }
  function matcherFor(pattern) {
    if (pattern === null || pattern === undefined || String(pattern) === "") return {test: null};
    return compilePattern(pattern);
  }
