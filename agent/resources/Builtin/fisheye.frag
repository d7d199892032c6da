#version 120
#extension GL_ARB_texture_rectangle : enable
// Fisheye: the whole frame as through a wide-angle lens; the middle swells and straight lines bow out towards the edges.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;  // 0 to 1 from the left
uniform float centreY;  // 0 to 1 from the bottom
uniform float amount;   // 0 to 0.9: the middle is magnified 1 / (1 - amount)

void main() {
    vec2 at = gl_TexCoord[0].st;
    // A picture uploaded top row first counts its rows downwards.
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    vec2 centre = vec2(centreX, up > 0.0 ? centreY : 1.0 - centreY) * inputImageSize;
    vec2 d = at - centre;
    // Distance in half diagonals: a barrel curve r (1 - amount + amount r^2) that keeps the corners in place.
    vec2 n = d / (0.5 * length(inputImageSize));
    vec2 p = centre + d * (1.0 - amount + amount * dot(n, n));
    // Beyond the picture's edges, reflected back in.
    p = inputImageSize - abs(inputImageSize - mod(p, 2.0 * inputImageSize));
    gl_FragColor = texture2DRect(inputImage, p);
}
