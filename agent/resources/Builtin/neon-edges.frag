#version 120
#extension GL_ARB_texture_rectangle : enable
// Neon, first pass: the picture's edges at half its size, each in the picture's own colour made vivid.
uniform sampler2DRect inputImage;

#define PIXEL(at) texture2DRect(inputImage, at)

void main() {
    // Four filtered reads around the pixel's centre give the colour's change
    // across and down, and their mean the colour there.
    vec2 at = gl_TexCoord[0].st;
    vec4 left = PIXEL(at - vec2(1.0, 0.0)), right = PIXEL(at + vec2(1.0, 0.0));
    vec4 below = PIXEL(at - vec2(0.0, 1.0)), above = PIXEL(at + vec2(0.0, 1.0));
    float edge = length(right.rgb - left.rgb) + length(above.rgb - below.rgb);
    edge = smoothstep(0.1, 0.55, edge);
    // The colour at its brightest, its saturation doubled; grey edges come out white.
    vec3 c = 0.25 * (left.rgb + right.rgb + below.rgb + above.rgb);
    c /= max(max(c.r, c.g), max(c.b, 0.05));
    c = clamp(mix(vec3(dot(c, vec3(0.3333))), c, 2.0), 0.0, 1.0);
    gl_FragColor = vec4(c * edge, 1.0);
}
