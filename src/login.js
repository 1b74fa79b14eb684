// Sign-in page script.
//
// The shell injects the page bridge as the global `heron` before this module runs:
//   heron.invoke(command, args) -> Promise: resolves with the command's result, rejects with the
//                                  command's error text (a string).
//   heron.listen(event, callback): calls callback(payload) for each shell event of that name, with
//                                  the event's JSON payload as a value.
// Commands used: `bootstrap` (no arguments; result `{signed_in, email}`) and `do_login`
// (`{email, password}`; result null). Event used: "auth:changed" (true or false).

const bridge = globalThis.heron;
const invoke = bridge && typeof bridge.invoke === "function" ? bridge.invoke.bind(bridge) : null;

if (!invoke) {
  const message = document.createElement("pre");
  message.textContent =
    "The receiver's page bridge is not available, so this page cannot sign you in.\n" +
    "Quit the receiver from its tray menu and start it again.";
  message.style.color = "#ef4444";
  message.style.padding = "24px";
  document.body.replaceChildren(message);
  throw new Error("heron page bridge missing");
}

const form = document.getElementById("login-form");
const email = document.getElementById("email");
const password = document.getElementById("password");
const button = document.getElementById("signin-btn");
const error = document.getElementById("error");

invoke("bootstrap")
  .then((state) => {
    if (state && typeof state.email === "string" && state.email !== "") {
      email.value = state.email;
    }
  })
  .catch((e) => console.error("bootstrap failed", e));

// One sign-in at a time: set from submitting until do_login's answer is in.
let signingIn = false;

// The page lives as long as the window and is never reloaded: after a sign-out the form has to be
// usable again, with the last email kept and the password gone. A sign-in still waiting for its
// answer keeps the button disabled; its answer decides.
if (typeof bridge.listen === "function") {
  bridge.listen("auth:changed", (signedIn) => {
    if (signedIn === false) {
      password.value = "";
      if (!signingIn) button.disabled = false;
    }
  });
}

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (signingIn) return;
  signingIn = true;
  error.textContent = "";
  button.disabled = true;
  try {
    await invoke("do_login", { email: email.value, password: password.value });
  } catch (e) {
    error.textContent = errorText(e);
    button.disabled = false;
  } finally {
    signingIn = false;
  }
});

function errorText(e) {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
