// Input rules shared by the sign-in and account views (and the sample service).

export const USERNAME_PATTERN = /^[A-Za-z0-9_.-]{2,32}$/;

export function isValidUsername(input: string): boolean {
  return USERNAME_PATTERN.test(input.trim());
}

export function isValidEmail(input: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(input.trim());
}

// Counted in UTF-16 units, untrimmed.
export function isValidPassword(input: string): boolean {
  return input.length >= 8 && input.length <= 128;
}

export function isValidCode(input: string): boolean {
  return /^\d{6}$/.test(input);
}
