#version 120
#extension GL_ARB_texture_rectangle : enable
// Compound eye: a honeycomb of small lenses, each showing its own view of the picture and dark at its rim.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float lensSize;  // lens to lens, in picture heights
uniform float field;     // 0 to 1: each lens sees only its own patch (0) or the whole picture (1)

void main() {
    vec2 at = gl_TexCoord[0].st;
    float cell = lensSize * inputImageSize.y;
    // The lens centres lie on two rectangular grids, one offset by half a cell, with a lens at the
    // picture's middle (so the honeycomb is the same whichever way up the rows run);
    // g is the pixel's offset from the nearer centre, in cells.
    vec2 grid = vec2(1.0, 1.7320508), p = (at - 0.5 * inputImageSize) / cell;
    vec2 a = mod(p, grid) - 0.5 * grid, b = mod(p - 0.5 * grid, grid) - 0.5 * grid;
    vec2 g = dot(a, a) < dot(b, b) ? a : b;
    // Each lens looks from its own place towards the middle, and sees more the wider the field.
    vec2 looks = mix(at - g * cell, 0.5 * inputImageSize, field);
    vec2 q = looks + g * mix(cell, inputImageSize.y, field);
    q = inputImageSize - abs(inputImageSize - mod(q, 2.0 * inputImageSize));
    // Hexagonal distance from the lens centre: 0.5 on the rim.
    float rim = max(abs(g.x), dot(abs(g), vec2(0.5, 0.8660254)));
    vec4 c = texture2DRect(inputImage, q);
    gl_FragColor = vec4(c.rgb * (1.0 - 0.85 * smoothstep(0.3, 0.5, rim)), c.a);
}
