export { AccountPage } from "./components/AccountPage";
export { SignInGate } from "./components/SignInGate";
