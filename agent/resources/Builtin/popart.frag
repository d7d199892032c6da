#version 120
#extension GL_ARB_texture_rectangle : enable
// Pop Art: four half-size copies of the picture in a 2 x 2 grid, each posterised into colours of its own.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float inputLevels;  // tones per copy, 2 to 6
uniform float inputHue;     // 0 to 1: turns every copy's colours round the colour wheel

vec3 hsv(float h, float s, float v) {
    vec3 rgb = clamp(abs(mod(h * 6.0 + vec3(0.0, 4.0, 2.0), 6.0) - 3.0) - 1.0, 0.0, 1.0);
    return v * mix(vec3(1.0), rgb, s);
}

void main() {
    vec2 grid = gl_TexCoord[0].st / inputImageSize * 2.0;
    vec2 cell = floor(grid);
    vec4 p = texture2DRect(inputImage, fract(grid) * inputImageSize);
    vec3 c = p.rgb / max(p.a, 1.0 / 255.0);
    float n = floor(inputLevels);
    float tone = min(floor(dot(c, vec3(0.2126, 0.7152, 0.0722)) * n), n - 1.0) / (n - 1.0);
    // Each copy has its own hue for the highlights; darker tones move round
    // towards the opposite hue and darken, so every tone is a flat colour.
    float hue = inputHue + 0.25 * (cell.x + 2.0 * cell.y) + 0.55 * (1.0 - tone);
    vec3 colour = hsv(hue, 0.9 - 0.3 * tone, 0.3 + 0.7 * tone);
    gl_FragColor = vec4(colour * p.a, p.a);
}
