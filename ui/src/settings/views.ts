// The contents of the settings and help modals: theme and language choices, the account
// section, about, privacy, copyright, the feedback form and the update tab.
import { invoke } from "../commands";
import { friendlyError } from "../errors";
import { html, type Html } from "../html";
import { fillPlaceholder, type LocaleTable } from "../i18n";
import { icon } from "../icons";
import type { StoredNotice } from "../windows/modal";
import { updateViewHtml, type UpdateState } from "./update";

type Translate = (key: string) => string;

export const FEEDBACK_KINDS = [
  { kind: "suggestion", key: "fb.suggestion" },
  { kind: "bug", key: "fb.bug" },
  { kind: "other", key: "fb.other" },
] as const;
export const FEEDBACK_MIN = 5;
export const FEEDBACK_MAX = 4000;
export const EMAIL_MAX = 190;

/** A choice button of the appearance and language tabs. */
export function choiceHtml(attr: "theme" | "locale", value: string, label: string, active: boolean): Html {
  const data = attr === "theme" ? html`data-theme-choice="${value}"` : html`data-locale-choice="${value}"`;
  return html`<button class="${active ? "uni-choice active" : "uni-choice"}" ${data}
    aria-pressed="${active ? "true" : "false"}">${icon(attr === "theme" ? "palette" : "globe")}<span>${label}</span>${
    active ? icon("check", 16) : ""}</button>`;
}

export function appearanceTabHtml(t: Translate, theme: string): Html {
  return html`<h3>${t("set.appearance")}</h3><p class="muted">${t("set.appearanceNote")}</p><div class="uni-choices">
    ${choiceHtml("theme", "dark", t("set.themeDark"), theme === "dark")}
    ${choiceHtml("theme", "light", t("set.themeLight"), theme === "light")}</div>`;
}

export function languageTabHtml(t: Translate, language: string): Html {
  return html`<h3>${t("set.language")}</h3><p class="muted">${t("set.languageNote")}</p><div class="uni-choices">
    ${choiceHtml("locale", "tr", t("lang.tr"), language === "tr")}
    ${choiceHtml("locale", "en", t("lang.en"), language === "en")}</div>`;
}


/**
 * The wordmark logo in the theme's variant, with the product's role written under the
 * name in the window's language (the images carry the mark and the name only).
 */
export function brandLogoHtml(t: (key: string) => string, alt: string): Html {
  return html`<span class="brand-logo-box">
    <img class="brand-logo brand-logo-dark" src="/brand-logo-dark.png" alt="${alt}" draggable="false">
    <img class="brand-logo brand-logo-light" src="/brand-logo-light.png" alt="${alt}" draggable="false">
    <span class="brand-logo-role">${t("uni.role")}</span></span>`;
}

/** The operator profile inside a section that starts closed. */
export function accountTabHtml(t: Translate, profileForm: Html): Html {
  return html`<details class="uni-operator"><summary>${icon("users")}<span>${t("acc.operatorTitle")}</span></summary>
    <p class="muted">${t("set.accountNote")}</p>${profileForm}</details>`;
}

export interface HelpContext {
  version: string;
  update: UpdateState;
  year: number;
}

export function helpTabHtml(t: Translate, tab: string, context: HelpContext, notice: Html): Html {
  switch (tab) {
    case "privacy":
      return html`<h3>${t("help.privacy")}</h3><ul class="uni-list">${
        [1, 2, 3, 4, 5, 6].map((n) => html`<li>${t(`help.privacy.p${n}`)}</li>`)}</ul>`;
    case "copyright":
      return html`<h3>${t("help.copyright")}</h3>
        <p>${fillPlaceholder(t("help.copyrightOwner"), "year", context.year)}</p>
        <p class="muted">${t("help.copyrightOss")}</p>`;
    case "feedback":
      return feedbackFormHtml(t, notice);
    case "update":
      return html`<h3>${t("help.update")}</h3>
        <div class="upd-view">${updateViewHtml(t, context.update, { buildVersion: context.version, withLater: false })}</div>
        <p class="muted uni-update-note">${t("help.updateNote")}</p>`;
    default:
      return html`<div class="uni-about">
        <div class="uni-logo">${brandLogoHtml(t, "Velmarot")}</div>
        <p class="muted">${fillPlaceholder(t("help.version"), "v", context.version)}</p>
        <p>${t("help.aboutBody")}</p>
        <div class="uni-contact">
          <button class="uni-contact-item" data-link="mail" title="${t("help.mailHint")}">${icon("mail")}<span>${
            t("help.mailHint")}</span></button>
        </div>
        <button class="uni-site-btn" data-link="site"><span class="uni-site-glow"></span>${icon("external")}<span
          class="uni-site-text">${t("help.visitSite")}</span></button>
      </div>${notice}`;
  }
}

function feedbackFormHtml(t: Translate, notice: Html): Html {
  return html`<form class="uni-form feedback-form" novalidate>
    <p class="muted">${t("fb.note")}</p>
    <div class="uni-segment" role="radiogroup" aria-label="${t("fb.kind")}">${FEEDBACK_KINDS.map((k, i) =>
      html`<button type="button" role="radio" class="${i === 0 ? "active" : ""}" data-fb-kind="${k.kind}"
        aria-checked="${i === 0 ? "true" : "false"}">${t(k.key)}</button>`)}</div>
    <label class="field"><span>${t("fb.message")}</span><textarea name="message" rows="5" required
      minlength="${FEEDBACK_MIN}" maxlength="${FEEDBACK_MAX}" placeholder="${t("fb.placeholder")}"></textarea></label>
    <label class="field"><span>${t("fb.email")}</span><input name="email" type="email" maxlength="${EMAIL_MAX}"
      autocomplete="email"></label>
    <button class="primary" type="submit" data-fb-send>${t("fb.send")}</button>
    ${notice}
  </form>`;
}

/** What the feedback form sends, or why it sends nothing. */
export function feedbackDraft(kind: string, message: string, email: string):
    { ok: true; kind: string; message: string; email: string } | { ok: false } {
  const trimmed = message.trim();
  if (trimmed.length < FEEDBACK_MIN) return { ok: false };
  const known = FEEDBACK_KINDS.some((k) => k.kind === kind);
  return { ok: true, kind: known ? kind : "other", message: trimmed.slice(0, FEEDBACK_MAX), email: email.trim().slice(0, EMAIL_MAX) };
}

/** Binds the feedback form; results go to the notice line in place. */
export function bindFeedbackForm(root: ParentNode, table: () => LocaleTable, t: Translate,
                                 showNotice: (notice: StoredNotice) => void): void {
  const form = root.querySelector<HTMLFormElement>(".feedback-form");
  if (!form) return;
  const kinds = [...form.querySelectorAll<HTMLElement>("[data-fb-kind]")];
  for (const button of kinds) {
    button.addEventListener("click", () => {
      for (const k of kinds) {
        k.classList.toggle("active", k === button);
        k.setAttribute("aria-checked", k === button ? "true" : "false");
      }
    });
  }
  const message = form.querySelector<HTMLTextAreaElement>('textarea[name="message"]')!;
  const email = form.querySelector<HTMLInputElement>('input[name="email"]')!;
  const send = form.querySelector<HTMLButtonElement>("[data-fb-send]")!;
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (!form.checkValidity()) {
      form.reportValidity();
      return;
    }
    const active = kinds.find((k) => k.classList.contains("active"))?.dataset.fbKind ?? "other";
    const draft = feedbackDraft(active, message.value, email.value);
    if (!draft.ok) {
      showNotice({ ok: false, text: t("fb.tooShort") });
      return;
    }
    send.disabled = true;
    showNotice({ ok: true, text: t("fb.sending") });
    invoke("send_feedback", { kind: draft.kind, message: draft.message, email: draft.email }).then(() => {
      showNotice({ ok: true, text: t("fb.thanks") });
      message.value = "";
    }, (error) => showNotice({ ok: false, text: friendlyError(error, table()) })).finally(() => {
      send.disabled = false;
    });
  });
}
