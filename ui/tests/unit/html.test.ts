import { describe, expect, it } from "vitest";
import { escapeHtml, html, setHtml, type Html, type HtmlValue } from "../../src/html";

describe("escapeHtml", () => {
  it.each([
    ["<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"],
    [`a "b" 'c'`, "a &quot;b&quot; &#39;c&#39;"],
    ["&amp;", "&amp;amp;"],
    ["Çağrı Öztürk", "Çağrı Öztürk"],
    ["", ""],
  ])("%s", (input, expected) => {
    expect(escapeHtml(input)).toBe(expected);
  });

  it("keeps an attribute closed in either quote", () => {
    const host = document.createElement("div");
    const evil = `x' onmouseover='alert(1)" onclick="alert(2)`;
    host.innerHTML = `<span title='${escapeHtml(evil)}'></span><span title="${escapeHtml(evil)}"></span>`;
    for (const span of host.querySelectorAll("span")) {
      expect(span.getAttributeNames()).toEqual(["title"]);
      expect(span.getAttribute("title")).toBe(evil);
    }
  });

  it("writes nothing for null and undefined", () => {
    expect(escapeHtml(null)).toBe("");
    expect(escapeHtml(undefined)).toBe("");
  });
});

describe("html", () => {
  // Values that arrive as data: each must come out as exactly its text, in an attribute
  // in either quote as well as in element content.
  const hostile: [string, HtmlValue, string, string][] = [
    ["a script tag", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"],
    ["a closing tag then markup", "</span><b>x</b>", "&lt;/span&gt;&lt;b&gt;x&lt;/b&gt;", "</span><b>x</b>"],
    ["a double-quote attribute breakout", `x" onclick="alert(1)`, "x&quot; onclick=&quot;alert(1)", `x" onclick="alert(1)`],
    ["a single-quote attribute breakout", "x' onclick='alert(1)", "x&#39; onclick=&#39;alert(1)", "x' onclick='alert(1)"],
    ["an image with a handler", `"><img src=x onerror=alert(1)>`, "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;", `"><img src=x onerror=alert(1)>`],
    ["character references stay text", "&amp; &lt;", "&amp;amp; &amp;lt;", "&amp; &lt;"],
    ["Turkish letters unchanged", "Çağrı Öztürk", "Çağrı Öztürk", "Çağrı Öztürk"],
    ["a number", 42, "42", "42"],
    ["zero", 0, "0", "0"],
    ["a negative fraction", -1.5, "-1.5", "-1.5"],
    ["the empty text", "", "", ""],
    ["null", null, "", ""],
    ["undefined", undefined, "", ""],
    ["an array of texts, each escaped", ["<a>", "'b'", 3, null], "&lt;a&gt;&#39;b&#39;3", "<a>'b'3"],
    ["an object that looks like a fragment", { markup: "<b>x</b>" } as unknown as Html, "[object Object]", "[object Object]"],
  ];

  it.each(hostile)("escapes %s", (_name, value, markup) => {
    expect(html`${value}`.markup).toBe(markup);
  });

  it.each(hostile)("keeps %s as text in attributes and content", (_name, value, _markup, text) => {
    const host = document.createElement("div");
    setHtml(host, html`<span title="${value}" data-x='${value}'>${value}</span>`);
    expect(host.children.length).toBe(1);
    const span = host.children[0];
    expect(span.getAttributeNames()).toEqual(["title", "data-x"]);
    expect(span.getAttribute("title")).toBe(text);
    expect(span.getAttribute("data-x")).toBe(text);
    expect(span.children.length).toBe(0);
    expect(span.textContent).toBe(text);
  });

  it.each([
    ["static parts as written", html`<a href="/x" title='y'>${"z"}</a>`, `<a href="/x" title='y'>z</a>`],
    ["a nested fragment", html`<p>${html`<b>x</b>`}</p>`, "<p><b>x</b></p>"],
    ["a nested fragment escaped once", html`<p>${html`<i>${"<u>"}</i>`}</p>`, "<p><i>&lt;u&gt;</i></p>"],
    ["an array of fragments", html`<ul>${[html`<li>a</li>`, html`<li>b</li>`]}</ul>`, "<ul><li>a</li><li>b</li></ul>"],
    ["an array of fragments and texts", html`${[html`<b>1</b>`, "<b>2</b>", 3, undefined]}`, "<b>1</b>&lt;b&gt;2&lt;/b&gt;3"],
    ["nested arrays", html`${[[html`<i>a</i>`], ["<"]]}`, "<i>a</i>&lt;"],
    ["an empty array", html`<ul>${[]}</ul>`, "<ul></ul>"],
    ["values between static parts in order", html`${1}-${"<"}-${html`<br>`}-${null}`, "1-&lt;-<br>-"],
  ])("places %s", (_name, fragment, markup) => {
    expect(fragment.markup).toBe(markup);
  });

  it("setHtml replaces the element's content by the fragment", () => {
    const host = document.createElement("div");
    host.textContent = "old";
    setHtml(host, html`<b>${"<i>new</i>"}</b>`);
    expect(host.innerHTML).toBe("<b>&lt;i&gt;new&lt;/i&gt;</b>");
  });
});
