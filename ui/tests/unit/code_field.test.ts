import { describe, expect, it } from "vitest";
import { codeFieldText, filterCodeFields } from "../../src/code_field";

describe("code field", () => {
  it.each([
    ["123 456 789", "123 456 789"],
    ["12a3-4b5", "12345"],
    ["１２３ 4", " 4"],
    ["\t9\n8", "98"],
    ["abc", ""],
  ])("keeps digits and spaces of %j", (typed, kept) => {
    expect(codeFieldText(typed)).toBe(kept);
  });

  it("drops other characters before the field's own handler reads it, caret kept in place", () => {
    document.body.innerHTML = `<input class="id-input"><input class="uni-book-name">`;
    filterCodeFields(document);
    const [code, name] = document.querySelectorAll("input");
    const seen: string[] = [];
    code.addEventListener("input", () => seen.push(code.value));
    code.value = "12x3 45";
    code.setSelectionRange(4, 4);  // after "12x3"
    code.dispatchEvent(new Event("input", { bubbles: true }));
    expect(code.value).toBe("123 45");
    expect(seen).toEqual(["123 45"]);
    expect(code.selectionStart).toBe(3);
    // Other fields are left alone.
    name.value = "Ofis PC";
    name.dispatchEvent(new Event("input", { bubbles: true }));
    expect(name.value).toBe("Ofis PC");
  });
});
